/*
 * Builds and writes the blocks that several survey items share. Each block has one emit function
 * that works on any JsonSink, and the write_json overloads wrap a JsonWriter in a LineSink and
 * call it, so the key order is set in one place. FileTimes is also filled here, from a stat
 * result.
 */
#include "agent_types/survey/blocks.hpp"

#include <cstdint>

namespace agent_types::survey {
namespace {

// 10000-01-01T00:00:00Z: the first instant the four-digit year form cannot show.
constexpr std::int64_t kYear10000 = 253402300800;

}  // namespace

// Only the error is set; the digests, size and entropy keep their defaults, so the item still
// carries all the hash keys.
FileHashes failed_hashes(std::string error_text) {
    FileHashes h;
    h.error = std::move(error_text);
    return h;
}

void emit_hashes(JsonSink& sink, const FileHashes& h) {
    sink.text("md5", std::string_view(h.md5));
    sink.text("sha1", std::string_view(h.sha1));
    sink.text("sha256", std::string_view(h.sha256));
    sink.text("ssdeep", std::string_view(h.ssdeep));
    sink.uint("size", h.size);
    sink.real("entropy", h.entropy);
    sink.text("error", h.error);
}

void write_json(support::JsonWriter& writer, const FileHashes& hashes) {
    LineSink sink(writer);
    emit_hashes(sink, hashes);
}

// ---- FileTimes

std::expected<FileTimes, support::IoError> FileTimes::from_path(const std::filesystem::path& path,
                                                                const support::HostRoot& root) {
    // The path is resolved against the given host root before the stat, so a survey of a mounted
    // root reads that root's file. A failed stat is returned as the error, not as empty times.
    auto st = support::stat_path(root.path(path));
    if (!st) return std::unexpected(st.error());
    return from_stat(*st);
}

FileTimes FileTimes::from_stat(const struct stat& st) {
    FileTimes times;
    const std::int64_t secs = st.st_mtim.tv_sec;
    const auto nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    // The upper bound is exclusive: 253402300799, the last second of 9999, passes and the next one
    // does not. The nanosecond check keeps the cast to 32 bits below lossless. A time out of range
    // is left absent, not clamped.
    if (secs >= 0 && secs < kYear10000 && nanos >= 0 && nanos < 1'000'000'000) {
        // Integer division cuts, never rounds: 123'456'789 ns becomes 123, then 123'000'000 ns.
        times.modified = support::UtcTime::from_unix(secs, static_cast<std::uint32_t>(nanos / 1'000'000 * 1'000'000));
    }
    return times;
}

void FileTimes::emit(JsonSink& sink) const {
    sink.time("created", created);
    sink.time("modified", modified);
}

void FileTimes::write_json(support::JsonWriter& writer) const {
    LineSink sink(writer);
    emit(sink);
}

// ---- Package

void Package::emit(JsonSink& sink) const {
    // Unlike hashes and times, the package is nested, so begin_object and end_object must stay
    // paired around its members.
    sink.begin_object("package");
    sink.text("packageName", std::string_view(packageName));
    sink.text("type", to_json_text(type));
    sink.end_object();
}

void Package::write_json(support::JsonWriter& writer) const {
    LineSink sink(writer);
    emit(sink);
}

void emit_package(JsonSink& sink, const std::optional<Package>& package) {
    if (package) {
        package->emit(sink);
    } else {
        // The key is written even without a package, so readers find it in each item that calls
        // this.
        sink.null("package");
    }
}

void write_json(support::JsonWriter& writer, const std::optional<Package>& package) {
    LineSink sink(writer);
    emit_package(sink, package);
}

// ---- Signature

void Signature::emit(JsonSink& sink) const {
    sink.begin_object("signature");
    sink.text("issuerName", std::string_view(issuerName));
    sink.text("subjectName", std::string_view(subjectName));
    sink.text("timestampIssuer", std::string_view(timestampIssuer));
    sink.text("timestampSubject", std::string_view(timestampSubject));
    // The enum goes out as its JSON text, not as a number, so reordering the enumerators does not
    // change the output.
    sink.text("type", to_json_text(type));
    sink.text("serialNumber", std::string_view(serialNumber));
    sink.end_object();
}

void Signature::write_json(support::JsonWriter& writer) const {
    LineSink sink(writer);
    emit(sink);
}

void emit_signature(JsonSink& sink, const std::optional<Signature>& signature) {
    if (signature) {
        signature->emit(sink);
    } else {
        sink.null("signature");
    }
}

void write_json(support::JsonWriter& writer, const std::optional<Signature>& signature) {
    LineSink sink(writer);
    emit_signature(sink, signature);
}

}  // namespace agent_types::survey
