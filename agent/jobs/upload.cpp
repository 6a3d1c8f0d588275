// The upload sequence of a finished survey.
//
// Parts go up one at a time, in stream order. While one is uploaded, worker
// threads take the next parts from the stream (one thread inside the stream
// at a time: its walk is not thread-safe) and gzip them in parallel, a few
// parts ahead. Each part is compressed once; the one buffer goes to every
// candidate address.
#include "agent/jobs/upload.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/api/api_client.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent_types/db/sqlite_error.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace agent::jobs {

namespace {

using agent_types::survey::SurveyItemKind;
using agent_types::survey::results::MemscansForUpload;
using agent_types::survey::results::ResultsPart;

constexpr std::string_view TARGET = log_targets::kJobs;
// Level 1 is gzip's fastest setting, trading some size for speed; the parts and the manifest both
// use it.
constexpr std::uint32_t GZIP_LEVEL = 1;
constexpr std::string_view MANIFEST_NAME = "manifest.json.gz";
// Caps only the count derived from the processors; a count set in LookAhead is taken as it is.
constexpr std::size_t MAX_WORKERS = 4;

// A required part that could not be stored ends the scan with this.
class RequiredPartError {
public:
    RequiredPartError(std::string file_name, support::BoxedError cause)
        : file_name_(std::move(file_name)), cause_(std::move(cause)) {}
    std::string display() const {
        return fmt::format("Could not upload required file {}: {}", file_name_, cause_.display());
    }
    std::string debug() const {
        return fmt::format("RequiredFile({}, {})", support::debug_quote(file_name_), cause_.debug());
    }
    // display() already contains the cause's text, so printing this as well would show it twice.
    std::optional<support::BoxedError> source() const { return cause_; }

private:
    std::string file_name_;
    support::BoxedError cause_;
};

// Decides what goes into the manifest's "files" array. Parts whose names start with "filerep" or
// "script" are uploaded and counted like the others but not listed, so the array can be shorter
// than filesUploaded.
bool is_listed(std::string_view file_name) {
    return !file_name.starts_with("filerep") && !file_name.starts_with("script");
}

// Used twice for each part: as the notify flag of the upload, and to decide whether the reply's
// status is looked at. Both uses have to agree.
bool has_notice(std::string_view file_name) { return is_listed(file_name); }


// The kind a part name ("module-3") belongs to.
std::optional<SurveyItemKind> kind_of(std::string_view part_name) {
    // Relies on the enumerators running without gaps from 0 and on Script being the last one; a
    // kind added after Script would not be found here.
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(SurveyItemKind::Script); ++k) {
        const auto kind = static_cast<SurveyItemKind>(k);
        const auto name = agent_types::survey::lower_name(kind);
        // The dash must follow the name directly, so a kind whose name is merely the beginning of
        // a longer one does not match. For "module-3" and the name "module", index 6 holds the
        // dash. The size test comes first to keep that index in range.
        if (part_name.size() > name.size() && part_name.starts_with(name) && part_name[name.size()] == '-') {
            return kind;
        }
    }
    return std::nullopt;
}

// The metadata headers of one upload, in the order they are set; none
// without an authenticator.
api::CallerHeaders metadata_headers(const UploadRequest& request,
                                    std::optional<std::pair<std::string, std::string>> first,
                                    std::optional<std::pair<std::string, std::string>> last) {
    api::CallerHeaders headers;
    // This drops first and last too, so without an authenticator an upload carries not even its
    // filename header.
    if (!request.authenticator) return headers;
    if (first) headers.push_back(std::move(*first));
    headers.emplace_back("authenticator", *request.authenticator);
    // A missing scan id still produces the header, with an empty value.
    headers.emplace_back("scanId", request.scan_id.value_or(""));
    if (last) headers.push_back(std::move(*last));
    return headers;
}

// A part taken from the stream, with its gzip'd bytes.
struct ReadyPart {
    std::string name;
    std::size_t raw_size = 0;
    // Starts as an error because a default-constructed std::expected would hold an empty string
    // and pass for a successful compression.
    std::expected<std::string, compressor::CompressorError> compressed =
        std::unexpected(compressor::CompressorError::of(compressor::CompressorError::Kind::OutOfMemory));
};

std::size_t worker_count(const LookAhead& bound) {
    if (bound.workers > 0) return bound.workers;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Examples: 16 processors give 4 workers, 2 give 2, and a failed sysconf (-1) gives 1.
    return std::clamp<std::size_t>(online > 0 ? static_cast<std::size_t>(online) : 1, 1, MAX_WORKERS);
}

// Produces and compresses parts ahead of the uploads, within the bound.
// Parts come out in stream order. Destroying it drops what was made ahead
// and joins the workers.
class PartPipeline {
public:
    // Keeps a reference to the stream, which must outlive the pipeline, but copies the bound. The
    // threads start in the body, when the members they use are already initialised, including
    // those declared after workers_.
    PartPipeline(const PartStream& stream, const LookAhead& bound) : stream_(stream), bound_(bound) {
        const std::size_t count = worker_count(bound);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer workers; with none the caller produces
            }
        }
    }
    ~PartPipeline() { stop(); }
    PartPipeline(const PartPipeline&) = delete;
    PartPipeline& operator=(const PartPipeline&) = delete;

    // The next part in stream order, or nothing once the walk is over.
    std::optional<ReadyPart> next() {
        // Each pass tests failure, then the part due, then the end, and only then produces or
        // waits. The lock is held at every test.
        std::unique_lock lock(mutex_);
        for (;;) {
            // A failed pull is reported ahead of parts that are already finished but not yet
            // taken. The exchange clears it, so it is thrown once.
            if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
            // Only the part numbered next_take_ will do: if part 5 is compressed before part 4, it
            // stays in done_ until 4 has been handed out.
            if (auto it = done_.find(next_take_); it != done_.end()) {
                ReadyPart part = std::move(it->second);
                done_.erase(it);
                ++next_take_;
                --ahead_parts_;
                ahead_bytes_ -= part.raw_size;
                // Taking a part frees room in the look-ahead, so workers held back by may_pull()
                // have to be woken.
                changed_.notify_all();
                return part;
            }
            // ended_ alone is not enough, since pulled parts may still be compressing. With
            // next_take_ at 5 and next_seq_ at 7, parts 5 and 6 are still owed and the loop goes
            // on.
            if (ended_ && next_take_ == next_seq_) return std::nullopt;
            // Without threads the caller pulls and compresses one part itself. produce() returns
            // with the lock held, so the loop can test the state again.
            if (workers_.empty()) {
                produce(lock);
                continue;
            }
            // No predicate is needed: the loop repeats its tests after each wake-up, spurious ones
            // included.
            changed_.wait(lock);
        }
    }

    // Stops the workers (a part being compressed is finished and dropped)
    // and joins them.
    void stop() {
        {
            // Set under the lock so that a worker between testing its condition and going to sleep
            // cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        // Joined without the lock, because a worker needs the mutex to finish produce(); holding
        // it here would deadlock.
        for (auto& w : workers_) {
            if (w.joinable()) w.join();
        }
        // Emptying the list makes a second call harmless, such as the destructor's after an
        // explicit stop(). Do not call next() after stopping: a dropped part can leave a gap at
        // next_take_ that nothing fills.
        workers_.clear();
        done_.clear();
    }

private:
    // Reads shared state, so the lock must be held.
    bool may_pull() const {
        if (pulling_) return false;
        // With nothing ahead, one part is let through whatever its size; otherwise a max_bytes of
        // 0 would stall the walk for good.
        if (ahead_parts_ == 0) return true;
        // The limits are tested before the pull, when the next part's size is unknown, so the
        // total can overshoot by one part. With max_parts 4 and max_bytes 100, parts of 60 and 30
        // (90) allow another; if that one is 50, the total is 140 and pulling pauses. A max_parts
        // of 0 counts as 1.
        return ahead_parts_ < std::max<std::size_t>(bound_.max_parts, 1) && ahead_bytes_ < bound_.max_bytes;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopped_ || ended_ || may_pull(); });
            // A worker leaves at the end of the walk even if others are still compressing; each of
            // those stores its own part first.
            if (stopped_ || ended_) return;
            produce(lock);
        }
    }

    // Pulls one part (alone inside the stream) and compresses it outside the
    // lock. Called with the lock held; holds it again on return.
    void produce(std::unique_lock<std::mutex>& lock) {
        // Claims the stream before the lock is released. Until the claim is dropped no other
        // worker pulls, so next_seq_ cannot move and seq stays the number of this part.
        pulling_ = true;
        const std::uint64_t seq = next_seq_;
        lock.unlock();
        std::optional<ResultsPart> part;
        std::exception_ptr failed;
        try {
            // A stream without a next_part function counts as one that has ended.
            part = stream_.next_part ? stream_.next_part() : std::nullopt;
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        pulling_ = false;
        if (failed || !part) {
            // An exception ends the walk too, so no thread pulls again from a stream that threw.
            // next_seq_ is not advanced, which keeps the end test in next() exact.
            ended_ = true;
            if (failed) failure_ = failed;
            changed_.notify_all();
            return;
        }
        ++next_seq_;
        // Counted before compression, so parts still being worked on use up the look-ahead as
        // well.
        ++ahead_parts_;
        ahead_bytes_ += part->bytes.size();
        // Wakes another worker to pull the following part while this one compresses; this is where
        // the parallelism comes from.
        changed_.notify_all();
        lock.unlock();

        ReadyPart ready;
        ready.name = std::move(part->name);
        ready.raw_size = part->bytes.size();
        try {
            ready.compressed = compressor::compress(std::string_view(part->bytes), GZIP_LEVEL);
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes the failure of this one part, which the uploader
            // handles like a failed upload. Left uncaught in a worker thread, the exception would
            // end the process.
            ready.compressed = std::unexpected(compressor::CompressorError::of(compressor::CompressorError::Kind::OutOfMemory));
        }
        // Frees the raw bytes before waiting for the lock. ahead_bytes_ goes on counting them
        // until next() takes the part.
        part.reset();

        lock.lock();
        done_.emplace(seq, std::move(ready));
        changed_.notify_all();
    }

    // Only the thread that set pulling_ calls into the stream, and it does so without the lock.
    const PartStream& stream_;
    const LookAhead bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
    // Finished parts by their place in the stream.
    std::map<std::uint64_t, ReadyPart> done_;
    // Number of the next part to pull; next_take_ is the number of the next part to hand out and
    // does not pass it.
    std::uint64_t next_seq_ = 0;
    std::uint64_t next_take_ = 0;
    // Pulled and not yet taken by the uploader (finished or being compressed).
    std::size_t ahead_parts_ = 0;
    // Sum of the uncompressed sizes, raised in produce() and lowered by raw_size in next().
    std::size_t ahead_bytes_ = 0;
    bool pulling_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// (sha256, md5, sha1) of the images; rows without a sha256 text are left out,
// an md5 or sha1 that is not text reads as "".
agent_types::db::StoreResult<std::vector<api::MemscanHashes>> read_image_list(const agent_types::db::DbHandle& db,
                                                                              const ImageQueries& queries) {
    using agent_types::db::StoreError;
    auto conn = db.connection();
    if (!conn) return std::unexpected(conn.error());
    auto statement = (*conn)->prepare(queries.list_sql);
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (queries.list_bound) {
        if (auto bound = statement->bind_int64(1, *queries.list_bound); !bound) {
            return std::unexpected(StoreError(bound.error()));
        }
    }
    const auto text_or_empty = [&](int column) -> std::string {
        // The type is tested before the text is read, because SQLite converts numbers to text on
        // request and they would no longer look foreign.
        if (statement->column_type(column) != SQLITE_TEXT) return {};
        return statement->column_text(column).value_or(std::string());
    };
    std::vector<api::MemscanHashes> list;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        if (!*row) break;
        if (statement->column_type(0) != SQLITE_TEXT) continue;
        auto sha256 = statement->column_text(0);
        if (!sha256) return std::unexpected(StoreError(sha256.error()));
        // The fields are filled as md5, sha1, sha256, while the query selects sha256 first; keep
        // both orders in step.
        list.push_back({text_or_empty(1), text_or_empty(2), std::move(*sha256)});
    }
    return list;
}

// One image, read once and decoded once: its bytes, or (inner error) why
// they cannot be sent. An outer error ends the sequence.
agent_types::db::StoreResult<std::expected<std::string, std::string>> read_image(
    const agent_types::db::DbHandle& db, const std::string& sql, const std::string& sha256) {
    using agent_types::db::StoreError;
    using Image = std::expected<std::string, std::string>;
    auto conn = db.connection();
    if (!conn) return std::unexpected(conn.error());
    auto statement = (*conn)->prepare(sql);
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind_text(1, std::string_view(sha256)); !bound) {
        return std::unexpected(StoreError(bound.error()));
    }
    auto row = statement->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    // A hash with no row is an outer error and ends the sequence, unlike a row whose content is
    // unusable.
    if (!*row) return std::unexpected(StoreError(agent_types::db::SqliteError::no_rows()));
    const int type = statement->column_type(0);
    // Wrapping in Image puts the reason into the inner error, so the caller skips this image and
    // carries on.
    if (type == SQLITE_NULL) return Image(std::unexpected(std::string("the finding holds no content")));
    // A number or a blob is no Base64 text.
    if (type != SQLITE_TEXT) return Image(std::unexpected(std::string("content is not standard Base64")));
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(StoreError(text.error()));
    auto bytes = support::base64_decode(*text);
    if (!bytes) return Image(std::unexpected(std::string("content is not standard Base64")));
    // Gives the Base64 text back before hashing; it is a third larger than the image, about 40 MB
    // for one of 30 MB.
    text->clear();
    text->shrink_to_fit();
    // Compared as text, so the case of the hex digits matters.
    if (multi_hasher::sha256_hex(*bytes) != sha256) {
        return Image(std::unexpected(std::string("content does not match its SHA-256")));
    }
    return Image(std::move(*bytes));
}

// The image step, with the client's lock held throughout. An error ends the
// sequence.
std::expected<void, support::BoxedError> send_images(const UploadRequest& request,
                                                     const std::vector<api::MemscanHashes>& list,
                                                     DeliveryReport& report) {
    // Held across the database reads and each transfer too, so other users of this client wait
    // until the last image is done.
    std::lock_guard lock(request.api->mutex);
    auto& client = request.api->client;
    const auto headers = metadata_headers(request, std::nullopt, std::pair<std::string, std::string>("filetype", "memory"));
    // The reply's status is not judged: its body either holds usable
    // addresses or not.
    std::expected<std::vector<MemscansForUpload>, support::BoxedError> entries =
        std::unexpected(support::BoxedError::message(""));
    if (auto reply = client.memscan_upload_urls_reply(list, headers); !reply) {
        entries = std::unexpected(reply.error());
    } else if (auto parsed = agent_types::survey::results::parse_memscans_for_upload(reply->body); !parsed) {
        entries = std::unexpected(support::BoxedError(std::move(parsed.error())));
    } else {
        entries = std::move(*parsed);
    }
    if (!entries) {
        support::log::error(TARGET, "Cannot get memscan upload urls: {}", entries.error().display());
        // Still returns success: the manifest goes out, and the flag tells the caller that no
        // image arrived.
        report.image_addresses_failed = true;
        return {};
    }
    for (const auto& entry : *entries) {
        // An entry lacking its hash or its address is passed over without being noted as
        // undelivered.
        if (!entry.sha256 || !entry.url) continue;
        const std::string& sha256 = *entry.sha256;
        auto image = read_image(request.db, request.images.image_sql, sha256);
        if (!image) return std::unexpected(support::BoxedError(std::move(image.error())));
        auto& bytes = *image;
        if (!bytes) {
            support::log::error(TARGET, "Unable to upload binary file {}.mem: {}", sha256, bytes.error());
            report.undelivered_images.push_back(sha256);
            continue;
        }
        const auto digest = multi_hasher::md5_digest(*bytes);
        // Content-MD5 carries the Base64 of the 16 raw digest bytes (24 characters), not the hex
        // form.
        const std::string md5 =
            support::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        auto put = client.put_raw(*entry.url, *bytes, {{"Content-MD5", md5}});
        // A put that yields no reply ends the sequence, whereas a reply with a bad status only
        // marks this image as undelivered and the loop continues.
        if (!put) return std::unexpected(put.error());
        if (!put->is_success()) {
            support::log::error(TARGET, "Unable to upload binary file {}.mem: {}", sha256, put->status);
            report.undelivered_images.push_back(sha256);
        }
    }
    return {};
}

// The manifest: its failures are only logged.
void send_manifest(const UploadRequest& request, nlohmann::ordered_json manifest, DeliveryReport& report) {
    auto text = api::write_ordered_json(manifest);
    if (!text) {
        support::log::error(TARGET, "Unable to send results: {}", text.error().display());
        return;
    }
    // Releases the JSON tree, which the text has replaced, before the compressor needs memory.
    manifest = nullptr;
    auto compressed = compressor::compress(std::string_view(*text), GZIP_LEVEL);
    if (!compressed) {
        support::log::error(TARGET, "Unable to send results: {}", compressed.error().display());
        return;
    }
    const auto headers =
        metadata_headers(request, std::nullopt, std::pair<std::string, std::string>("filename", MANIFEST_NAME));
    std::expected<api::Reply, support::BoxedError> sent;
    {
        std::lock_guard lock(request.api->mutex);
        sent = request.api->client.upload_via_upload_urls(*compressed, headers, true);
    }
    if (!sent) {
        support::log::error(TARGET, "Unable to send results: {}", sent.error().display());
        return;
    }
    warn_upload_notice(TARGET, MANIFEST_NAME, *sent);
    support::log::trace(TARGET, "Uploaded results, received response code {}", sent->status);
    // Depends on the upload having returned a reply, not on its status; a bad status is only
    // warned about.
    report.manifest_sent = true;
}

}  // namespace

// Both functions capture results by reference, so it must outlive the PartStream.
PartStream parts_of(agent_types::survey::results::SurveyResults& results) {
    return {[&results] { return results.next_part(); }, [&results] { return results.error(); }};
}
PartStream parts_of(agent_types::survey::results::IncrementalScanResults& results) {
    return {[&results] { return results.next_part(); }, [&results] { return results.error(); }};
}

ImageQueries temp_image_queries() {
    // json_valid keeps malformed rows away from json_extract, which would fail the whole query on
    // them. The column order is the one read_image_list expects.
    return {"SELECT sha256,json_extract(data, '$.md5'),json_extract(data, '$.sha1') FROM memscan_temp WHERE "
            "json_valid(data)",
            "SELECT json_extract(data, '$.bytes') FROM memscan_temp WHERE sha256 = ?1 AND json_valid(data) LIMIT 1",
            std::nullopt};
}

std::vector<agent_types::survey::SurveyItemKind> upload_part_kinds() {
    auto kinds = agent_types::survey::results::default_kind_order();
    // Images are sent by send_images() after the parts, so they are not walked as a part kind.
    std::erase(kinds, agent_types::survey::SurveyItemKind::MemscanBinary);
    return kinds;
}

bool is_required_part(std::string_view file_name) {
    // The dash belongs to the test: "process-0.ndjson.gz" matches, a name such as "processor-0"
    // does not.
    return file_name.starts_with("process-") || file_name.starts_with("account-");
}

// Runs parts, then images, then the manifest, which comes last because it reports the counts and
// names gathered before it. outcome.result starts as success and changes only on an error that
// ends the sequence.
UploadOutcome upload_survey_results(UploadRequest request) {
    UploadOutcome outcome{{}, {}};
    auto& report = outcome.report;
    if (request.api == nullptr || request.output == nullptr) {
        outcome.result = std::unexpected(support::BoxedError::message("The upload has no client or no findings"));
        return outcome;
    }

    {
        // The block's end joins the workers, so nothing is inside the stream when its error is
        // read below.
        PartPipeline pipeline(request.parts, request.look_ahead);
        while (auto part = pipeline.next()) {
            const std::string file_name = part->name + ".ndjson.gz";
            std::expected<api::Reply, support::BoxedError> sent;
            if (!part->compressed) {
                // A failed compression takes the same path as a failed upload, including the test
                // for required parts.
                sent = std::unexpected(support::BoxedError(part->compressed.error()));
            } else {
                support::log::debug(TARGET, "Attempting to upload {} ({} bytes)", file_name, part->compressed->size());
                const auto headers = metadata_headers(
                    request, std::pair<std::string, std::string>("filename", file_name), std::nullopt);
                const bool notify = has_notice(file_name);
                // Locked for each part separately, so others can use the client between two
                // uploads.
                std::lock_guard lock(request.api->mutex);
                sent = request.api->client.upload_via_upload_urls(*part->compressed, headers, notify);
            }
            if (sent) {
                if (has_notice(file_name)) warn_upload_notice(TARGET, file_name, *sent);
                support::log::trace(TARGET, "Successfully uploaded {}", file_name);
                ++report.files_uploaded;
                report.uploaded.push_back(file_name);
                if (is_listed(file_name)) report.listed.push_back(file_name);
            } else {
                support::log::error(TARGET, "Unable to send {}: {}", file_name, sent.error().display());
                if (is_required_part(file_name)) {
                    support::log::error(TARGET, "{} is a required file, aborting scan: {}", file_name,
                                        request.scan_id.value_or("(unknown)"));
                    outcome.result = std::unexpected(support::BoxedError(RequiredPartError(file_name, sent.error())));
                    return outcome;  // the pipeline drops what it made ahead
                }
                // The caller uses these kinds to keep undelivered items from being recorded as
                // known.
                if (auto kind = kind_of(part->name)) report.failed_kinds.insert(*kind);
            }
            // Counts failed optional parts too: five parts with one failure give files_created 5
            // and files_uploaded 4.
            ++report.files_created;
        }
    }

    // The walk has ended and its threads are joined.
    if (request.parts.error) {
        // To next(), a walk that broke off with an error looks like a normal end, so the stream
        // has to be asked.
        if (auto failed = request.parts.error()) {
            outcome.result = std::unexpected(support::BoxedError(std::move(*failed)));
            return outcome;
        }
    }

    auto list = read_image_list(request.db, request.images);
    if (!list) {
        outcome.result = std::unexpected(support::BoxedError(std::move(list.error())));
        return outcome;
    }
    if (auto images = send_images(request, *list, report); !images) {
        outcome.result = std::unexpected(images.error());
        return outcome;
    }

    // Must precede manifest_to_value(), which is given this same object.
    request.output->info.filesCreated = report.files_created;
    request.output->info.filesUploaded = report.files_uploaded;
    auto manifest = agent_types::survey::results::manifest_to_value(*request.output);
    // On an array, operator[] with a key would throw, hence the test.
    if (manifest.is_object()) manifest["files"] = report.listed;
    // Its failure leaves outcome.result a success; only report.manifest_sent shows it.
    send_manifest(request, std::move(manifest), report);
    return outcome;
}

void warn_upload_notice(std::string_view target, std::string_view name, const api::Reply& notice) {
    if (!notice.is_success()) {
        support::log::warn(target, "Server answered the upload notice for {} with status {}", name, notice.status);
    }
}

}  // namespace agent::jobs
