#pragma once
// The end-to-end tests' view of a survey upload: the server's generated
// storage answers, and what one service run delivered to storage (parts,
// memory images, manifest), read back from the server's request log.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "compressor/compressor.hpp"
#include "tests/rig/service_scene.hpp"
#include "tests/rig/survey_parts.hpp"

namespace e2e {

inline constexpr const char* UPLOAD_URL = "/api/agents/uploadUrl";
inline constexpr const char* IMAGE_URLS = "/api/agents/uploadUrls";
inline constexpr const char* UPLOAD_DONE = "/api/agents/uploadCompleted";

// The server's answers for an upload: a fresh storage address per part, an
// image address per requested digest, after the case's own `extra` entries.
inline json scan_defaults(json extra = json::array()) {
    extra.push_back({{"method", "GET"}, {"path", UPLOAD_URL}, {"generate", "upload_url"}});
    extra.push_back({{"method", "POST"}, {"path", IMAGE_URLS}, {"generate", "upload_urls"}});
    return extra;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline std::string gunzip_part(const std::string& bytes) {
    auto text = compressor::decompress(std::string_view(bytes));
    EXPECT_TRUE(text.has_value()) << "not gzip";
    return text ? *text : std::string();
}

// What one service run delivered to storage, in request order.
struct Delivered {
    std::vector<std::string> parts;                // part files, each once, in upload order
    std::map<std::string, std::string> part_text;  // file -> its gunzipped lines
    std::vector<json> images;                      // PUTs of memory images
    std::optional<std::string> manifest;           // gunzipped
    std::vector<json> image_address_requests;

    std::vector<json> lines(const std::string& kind) const {
        std::vector<json> out;
        for (auto& file : parts) {
            const auto name = rig::part_name(file);
            if (!name || name->kind != kind) continue;
            for (auto& line : split_lines(part_text.at(file))) out.push_back(json::parse(line, nullptr, false));
        }
        return out;
    }
    bool has_kind(const std::string& kind) const { return !lines(kind).empty(); }
};

inline Delivered delivered(const std::vector<json>& requests) {
    Delivered d;
    for (auto& r : requests) {
        const std::string target = r["target"];
        if (r["method"] == "POST" && target == IMAGE_URLS) d.image_address_requests.push_back(r);
        if (r["method"] != "PUT" || !target.starts_with("/storage/")) continue;
        const std::string rest = target.substr(9);
        if (rest.starts_with("memscans/")) {
            d.images.push_back(r);
            continue;
        }
        const std::string file = rest.substr(0, rest.rfind('/'));
        if (file == "manifest.json.gz") {
            d.manifest = gunzip_part(body_of(r));
        } else if (!d.part_text.contains(file)) {
            d.parts.push_back(file);
            d.part_text[file] = gunzip_part(body_of(r));
        }
    }
    return d;
}

}  // namespace e2e
