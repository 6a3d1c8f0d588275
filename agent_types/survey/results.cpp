/*
 * Builds the records of the results stream: a file-reputation record from an item's JSON form, and
 * the starting state of a survey. from_value reads its keys through member_or_null, so a missing
 * key or an item that is not an object gives nulls instead of an error. emit then hands the
 * members to a sink, and its call order is the key order of the written line.
 */
#include "agent_types/survey/results.hpp"

namespace agent_types::survey::results {
namespace {

nlohmann::json member_or_null(const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    // Both arms are built as json values, which gives the conditional one type and returns a copy
    // independent of the item.
    return it == item.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

FileRepItem FileRepItem::from_value(const nlohmann::json& item, std::string type) {
    FileRepItem rep;
    rep.md5 = member_or_null(item, "md5");
    rep.sha1 = member_or_null(item, "sha1");
    rep.sha256 = member_or_null(item, "sha256");
    rep.ssdeep = member_or_null(item, "ssdeep");
    rep.signature = member_or_null(item, "signature");
    rep.package = member_or_null(item, "package");
    rep.size = member_or_null(item, "size");
    rep.type = std::move(type);
    return rep;
}

void FileRepItem::emit(JsonSink& s) const {
    s.value("md5", md5);
    s.value("sha1", sha1);
    s.value("sha256", sha256);
    s.value("ssdeep", ssdeep);
    s.value("signature", signature);
    s.value("package", package);
    s.value("size", size);
    s.text("type", std::string_view(type));
}

AGENT_TYPES_DEFINE_JSON_FORMS(FileRepItem)

SurveyInfo SurveyInfo::create() {
    SurveyInfo info;
    info.startTime = support::UtcTime::now();
    info.surveyVersion = "0.1.0";
    return info;
}

SurveyOutput SurveyOutput::create(const support::HostRoot& root) {
    SurveyOutput output;
    output.info = SurveyInfo::create();
    output.host = agent_types::HostInfo::create(root);
    return output;
}

}  // namespace agent_types::survey::results
