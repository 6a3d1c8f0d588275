// The file-retrieval job: one host file, checked against the SHA-256 the
// server gave, sent byte for byte to the server's storage.
//
// The file is opened and read once: the digests, the comparison and the
// upload all use the bytes of that one read, so a file swapped or rewritten
// meanwhile can never go out under the job's digest. The read stops at the
// job byte cap, since the whole file is held in memory for the upload.
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/api/api_client.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/job_limits.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent/jobs/upload.hpp"
#include "agent_types/signals.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::jobs::file_retrieval {

namespace {

using agent_types::signals::FileRetrievalEvent;
using agent_types::signals::WorkerSignal;

constexpr std::string_view TARGET = log_targets::kFileRetrieval;

// The name the log gives the file: the path's last component ("/var/log/x/"
// gives "x"); the path itself when it has none.
std::string last_component(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return std::string(name.empty() ? path : name);
}

void give_slot_back(const flow::NodeLink& link) {
    if (auto sent = send_to_main(link, WorkerSignal::file_retrieval(FileRetrievalEvent::Complete)); !sent) {
        support::log::error(TARGET, "Could not signal main thread: {}", sent.error().display());
    }
}

// A file of many MiB held whole costs one page fault per 4 KiB as it is read
// in, which on a virtual machine costs more than both digests together. Huge
// pages for the buffer's interior cut that by 512; where the system offers
// none this changes nothing.
void advise_huge_pages(std::string& buffer) {
    constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    if (buffer.capacity() < 4 * HUGE_PAGE) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + buffer.capacity()) & ~(HUGE_PAGE - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

struct Digests {
    std::string sha256;
    std::array<unsigned char, 16> md5{};
};

// Both digests of the same bytes. From 1 MiB on, the MD5 (the slower one) is
// computed on a second thread meanwhile; without a thread, one after the other.
Digests digests_of(std::string_view bytes) {
    Digests out;
    std::optional<std::jthread> md5_worker;
    if (bytes.size() >= (1u << 20)) {
        try {
            md5_worker.emplace([&out, bytes] { out.md5 = multi_hasher::md5_digest(bytes); });
        } catch (const std::system_error&) {
            md5_worker.reset();
        }
    }
    out.sha256 = multi_hasher::sha256_hex(bytes);
    if (md5_worker) {
        md5_worker->join();
    } else {
        out.md5 = multi_hasher::md5_digest(bytes);
    }
    return out;
}

}  // namespace

std::expected<void, support::BoxedError> fail_job(std::string_view id, std::string_view text, flow::SharedApi& api) {
    std::lock_guard lock(api.mutex);
    auto reply = api.client.fail_job(id, nlohmann::ordered_json{{"message", std::string(text)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<VerifiedFile, std::string> verify_file(const FileRetrievalJob& job, const support::HostRoot& root) {
    if (!job.path) return std::unexpected(std::string("No file path provided"));
    // The host root would turn "" into its own top folder; the system opens nothing by that name.
    if (job.path->empty()) return std::unexpected(support::IoError::from_errno(ENOENT).display());
    auto file = support::open_host_file(root.path(*job.path));
    if (!file) return std::unexpected(file.error().display());

    VerifiedFile verified;
    const std::uint64_t cap = job_bytes_cap();
    // Room for the size the file claims (one more byte shows a file that grew
    // past it), so a large file is not copied while it is read.
    const auto claimed = static_cast<std::uint64_t>(std::max<off_t>(file->status().st_size, 0));
    try {
        verified.bytes.reserve(static_cast<std::size_t>(std::min(claimed, cap)) + 1);
        advise_huge_pages(verified.bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(support::IoError::out_of_memory().display());
    } catch (const std::length_error&) {
        return std::unexpected(support::IoError::out_of_memory().display());
    }
    if (auto read = file->read_to_end(verified.bytes, cap); !read) return std::unexpected(read.error().display());

    const auto [sha256, md5] = digests_of(verified.bytes);
    if (!job.sha256 || support::to_lower(*job.sha256) != sha256) {
        return std::unexpected(std::string("Hashes do not match"));
    }
    verified.content_md5 =
        support::base64_encode(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
    return verified;
}

std::expected<void, std::string> run(const FileRetrievalJob& job, const flow::NodeLink& link, flow::SharedApi& api) {
    auto verified = verify_file(job);
    if (!verified) {
        support::log::error(TARGET, "Could not verify local file integrity: {}", verified.error());
        auto reported = fail_job(job.id, verified.error(), api);
        give_slot_back(link);
        if (!reported) return std::unexpected(reported.error().display());
        return {};
    }

    {
        std::lock_guard lock(api.mutex);
        if (auto done = api.client.complete_job(job.id); !done) {
            support::log::error(TARGET, "Can't complete job: {}", done.error().display());
        }
    }

    const std::string name = last_component(*job.path);
    const api::CallerHeaders headers = {
        {"Content-MD5", verified->content_md5},
        {"filetype", "file"},
        {"authenticator", job.authenticator.value_or("")},
    };
    std::expected<api::Reply, support::BoxedError> uploaded = std::unexpected(support::BoxedError::message(""));
    {
        std::lock_guard lock(api.mutex);
        uploaded = api.client.upload_via_upload_urls(verified->bytes, headers, true);
    }
    // The file may be large: it is not held past its upload.
    std::string().swap(verified->bytes);

    std::expected<void, std::string> result;
    if (uploaded) {
        warn_upload_notice(TARGET, name, *uploaded);
        support::log::info(TARGET, "Upload of {} complete", name);
    } else {
        const std::string text = uploaded.error().display();
        support::log::error(TARGET, "Could not upload {}: {}", name, text);
        // The server already has the job as complete: tell it the upload failed.
        if (auto reported = fail_job(job.id, text, api); !reported) {
            support::log::error(TARGET, "Could not fail API job: {}", reported.error().display());
        }
        result = std::unexpected(text);
    }
    give_slot_back(link);
    support::log::debug(TARGET, "File retrieval job {} complete", job.id);
    return result;
}

}  // namespace agent::jobs::file_retrieval
