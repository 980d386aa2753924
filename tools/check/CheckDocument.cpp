#include "tools/check/CheckDocument.h"

#include "platform/disk_facts.h"
#include "platform/document/JsonDocument.h"
#include "platform/partition_types.h"
#include "platform/text.h"

namespace checker {
namespace {

using Json = nlohmann::ordered_json;

// A document is a few kilobytes (3.2 KB for a PC that would be reset), nested 4 levels deep with
// some hundred values: a file far beyond that is no such document, and is refused before it costs
// more than a few times the limit to read.
constexpr platform::document::Limits kLimits{"drumlin-check document", 1024 * 1024, 32, 100000};

// What the new partition always is: diskpart's `create partition primary`, then `format fs=ntfs
// label="Data"`.
constexpr char kNewFileSystem[] = "NTFS";
constexpr char kNewLabel[] = "Data";

Json FactJson(const app::Fact& fact) {
    switch (fact.type) {
    case app::FactType::kInteger:
        return fact.integer;
    case app::FactType::kNumber:
        return fact.number;
    case app::FactType::kYesNo:
        return fact.yes;
    case app::FactType::kText:
        return fact.text;
    case app::FactType::kNone:
        break;
    }
    return nullptr;
}

Json PartitionJson(const DocumentPartition& p) {
    Json j;
    j["number"] = p.number;
    j["start"] = p.start;
    j["length"] = p.length;
    j["lengthMiB"] = p.length / platform::kBytesPerMiB;
    return j;
}

Json ExtentJson(const DocumentPartition& e) {
    Json j;
    j["start"] = e.start;
    j["length"] = e.length;
    j["lengthMiB"] = e.length / platform::kBytesPerMiB;
    return j;
}

// Reading: each accessor names the field that is missing or of the wrong type.
using In = nlohmann::json;

// The field's name as a reader finds it: "verdict.reason", or "bytesFreed" at the top.
std::string Field(const char* where, const char* key) {
    return *where == 0 ? std::string(key) : std::string(where) + "." + key;
}

base::Result<const In*> Member(const In& object, const char* where, const char* key, bool required) {
    if (!object.is_object()) {
        return base::Fail(std::string(*where == 0 ? "the document" : where) + " is not an object");
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        if (required) {
            return base::Fail("no " + Field(where, key));
        }
        return static_cast<const In*>(nullptr);
    }
    return &*it;
}

base::Result<void> Text(const In& object, const char* where, const char* key, bool required,
                        std::string& out) {
    const base::Result<const In*> m = Member(object, where, key, required);
    if (!m) {
        return m.Reason();
    }
    if (*m == nullptr) {
        return {};
    }
    if (!(*m)->is_string()) {
        return base::Fail(Field(where, key) + " is not a text");
    }
    out = (*m)->get<std::string>();
    return {};
}

template <typename T>
base::Result<void> Whole(const In& object, const char* where, const char* key, bool required, T& out) {
    const base::Result<const In*> m = Member(object, where, key, required);
    if (!m) {
        return m.Reason();
    }
    if (*m == nullptr) {
        return {};
    }
    const In& v = **m;
    const bool fits = std::is_signed_v<T> ? v.is_number_integer() : v.is_number_unsigned();
    if (!fits) {
        return base::Fail(Field(where, key) + " is not a whole number of its range");
    }
    if constexpr (std::is_signed_v<T>) {
        const std::int64_t n = v.get<std::int64_t>();
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
            return base::Fail(Field(where, key) + " is out of range");
        }
        out = static_cast<T>(n);
    } else {
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) {
            return base::Fail(Field(where, key) + " is out of range");
        }
        out = static_cast<T>(n);
    }
    return {};
}

base::Result<void> Flag(const In& object, const char* where, const char* key, bool required, bool& out) {
    const base::Result<const In*> m = Member(object, where, key, required);
    if (!m) {
        return m.Reason();
    }
    if (*m == nullptr) {
        return {};
    }
    if (!(*m)->is_boolean()) {
        return base::Fail(Field(where, key) + " is not true or false");
    }
    out = (*m)->get<bool>();
    return {};
}

base::Result<DocumentDisk> ReadDisk(const In& j, int version) {
    DocumentDisk disk;
    base::Result<void> r = Whole(j, "disk", "diskNumber", true, disk.diskNumber);
    if (r && version == 1) {
        std::int32_t code = 0;
        r = Whole(j, "disk", "style", true, code);
        disk.style = StyleName(code);
    } else if (r) {
        r = Text(j, "disk", "style", true, disk.style);
    }
    if (r) {
        r = Whole(j, "disk", "sizeBytes", true, disk.sizeBytes);
    }
    if (r) {
        r = Whole(j, "disk", version == 1 ? "rows" : "rowCount", true, disk.rowCount);
    }
    if (!r) {
        return r.Reason();
    }
    return disk;
}

base::Result<app::Fact> ReadFact(const std::string& key, const In& v) {
    const app::FactKind* kind = app::FindFactKey(key);
    if (kind == nullptr) {
        return base::Fail("a fact of no known key: " + key);
    }
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
            return base::Fail("the fact " + key + " is out of range");
        }
        return app::Fact(kind->id, v.get<std::int64_t>());
    }
    if (v.is_number_float()) {
        return app::Fact(kind->id, v.get<double>());
    }
    if (v.is_boolean()) {
        return app::Fact(kind->id, v.get<bool>());
    }
    if (v.is_string()) {
        return app::Fact(kind->id, v.get<std::string>());
    }
    if (v.is_null()) {
        return app::Fact(kind->id, app::NoValue{});
    }
    return base::Fail("the fact " + key + " is neither a number, true or false, a text nor null");
}

base::Result<DocumentCheck> ReadCheck(const In& j, int version) {
    DocumentCheck check;
    base::Result<void> r = Text(j, "a check", "id", true, check.id);
    if (r) {
        r = Text(j, "a check", "name", true, check.name);
    }
    if (r) {
        r = Flag(j, "a check", "passed", true, check.passed);
    }
    if (!r) {
        return r.Reason();
    }
    // Version 1's keys were its display words run together: they are not read back.
    if (version >= 2 && j.contains("facts")) {
        const In& facts = j["facts"];
        if (!facts.is_object()) {
            return base::Fail("a check's facts are not an object");
        }
        for (const auto& [key, value] : facts.items()) {
            base::Result<app::Fact> fact = ReadFact(key, value);
            if (!fact) {
                return fact.Reason();
            }
            check.facts.push_back(std::move(*fact));
        }
    }
    return check;
}

base::Result<DocumentPartition> ReadPartition(const In& j, const char* where) {
    DocumentPartition p;
    base::Result<void> r = Whole(j, where, "number", true, p.number);
    if (r) {
        r = Whole(j, where, "start", true, p.start);
    }
    if (r) {
        r = Whole(j, where, "length", true, p.length);
    }
    if (!r) {
        return r.Reason();
    }
    return p;
}

} // namespace

nlohmann::ordered_json ToJson(const CheckDocument& d) {
    Json doc;
    doc["format"] = kFormat;
    doc["formatVersion"] = kFormatVersion;
    doc["machine"] = {{"hostname", d.hostname}, {"capture", d.capture ? Json(*d.capture) : Json(nullptr)}};
    Json disk = nullptr;
    if (d.disk) {
        disk = Json::object();
        disk["diskNumber"] = d.disk->diskNumber;
        disk["style"] = d.disk->style;
        disk["sizeBytes"] = d.disk->sizeBytes;
        disk["rowCount"] = d.disk->rowCount;
    }
    doc["disk"] = disk;
    Json checks = Json::array();
    for (const DocumentCheck& step : d.checks) {
        Json c;
        c["id"] = step.id;
        c["name"] = step.name;
        c["passed"] = step.passed;
        Json facts = Json::object();
        for (const app::Fact& f : step.facts) {
            facts[f.Key()] = FactJson(f);
        }
        c["facts"] = facts;
        checks.push_back(c);
    }
    doc["checks"] = checks;
    doc["verdict"] = {{"decision", d.decision},
                      {"wouldAsk", d.wouldAsk},
                      {"reason", d.reason},
                      {"exitStatus", d.exitStatus}};
    doc["toolLines"] = d.toolLines;
    if (d.partition5 && d.newPartition) {
        Json layout;
        layout["partition5"] = PartitionJson(*d.partition5);
        Json created = PartitionJson(*d.newPartition);
        created["type"] = platform::GuidToText(platform::kBasicDataGuid);
        const platform::PartitionType* known = platform::FindGptType(platform::kBasicDataGuid);
        created["typeName"] = known ? known->name : "";
        created["fileSystem"] = kNewFileSystem;
        created["label"] = kNewLabel;
        layout["newPartition"] = created;
        Json extents = Json::array();
        for (const DocumentPartition& e : d.freeExtents) {
            extents.push_back(ExtentJson(e));
        }
        layout["freeExtents"] = extents;
        layout["uncertain"] = d.otherChoice.has_value();
        layout["otherChoice"] = d.otherChoice ? ExtentJson(*d.otherChoice) : Json(nullptr);
        doc["predictedLayout"] = layout;
    } else {
        doc["predictedLayout"] = nullptr;
    }
    if (d.windowsRe) {
        const DocumentWinre& w = *d.windowsRe;
        Json winre;
        winre["location"] = w.location;
        winre["text"] = w.text;
        winre["path"] = w.path ? Json(*w.path) : Json(nullptr);
        winre["diskId"] = w.diskId ? Json(*w.diskId) : Json(nullptr);
        winre["offset"] = w.offset ? Json(*w.offset) : Json(nullptr);
        winre["diskGuid"] = w.diskGuid ? Json(*w.diskGuid) : Json(nullptr);
        doc["windowsRe"] = winre;
    }
    doc["bytesFreed"] = d.bytesFreed;
    doc["bytesRead"] = d.bytesRead;
    return doc;
}

std::string WriteDocument(const CheckDocument& doc) {
    return ToJson(doc).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

base::Result<CheckDocument> ReadDocument(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("format") || j["format"] != kFormat) {
        return base::Fail("not a drumlin-check document");
    }
    CheckDocument d;
    if (!j.contains("formatVersion") || !j["formatVersion"].is_number_integer() ||
        j["formatVersion"].get<std::int64_t>() < kOldestFormatVersion ||
        j["formatVersion"].get<std::int64_t>() > kFormatVersion) {
        return base::Fail("a drumlin-check document of another version");
    }
    d.formatVersion = j["formatVersion"].get<int>();
    const int version = d.formatVersion;

    base::Result<const In*> machine = Member(j, "", "machine", true);
    base::Result<const In*> verdict = Member(j, "", "verdict", true);
    if (!machine || !verdict) {
        return base::Fail("no machine or verdict");
    }
    base::Result<void> r = Text(**machine, "machine", "hostname", true, d.hostname);
    if (r) {
        std::string capture;
        const base::Result<const In*> c = Member(**machine, "machine", "capture", false);
        if (c && *c != nullptr && !(*c)->is_null()) {
            r = Text(**machine, "machine", "capture", true, capture);
            d.capture = capture;
        }
    }
    if (r) {
        r = Text(**verdict, "verdict", "decision", true, d.decision);
    }
    if (r) {
        r = Text(**verdict, "verdict", "reason", true, d.reason);
    }
    if (r) {
        r = Flag(**verdict, "verdict", "wouldAsk", false, d.wouldAsk);
    }
    if (r) {
        r = Whole(**verdict, "verdict", "exitStatus", false, d.exitStatus);
    }
    if (r) {
        r = Whole(j, "", "bytesFreed", true, d.bytesFreed);
    }
    if (r) {
        r = Whole(j, "", "bytesRead", false, d.bytesRead);
    }
    if (!r) {
        return r.Reason();
    }
    if (j.contains("disk") && !j["disk"].is_null()) {
        base::Result<DocumentDisk> disk = ReadDisk(j["disk"], version);
        if (!disk) {
            return disk.Reason();
        }
        d.disk = *disk;
    }
    if (!j.contains("checks") || !j["checks"].is_array()) {
        return base::Fail("no checks");
    }
    for (const In& c : j["checks"]) {
        base::Result<DocumentCheck> check = ReadCheck(c, version);
        if (!check) {
            return check.Reason();
        }
        d.checks.push_back(std::move(*check));
    }
    if (j.contains("toolLines")) {
        if (!j["toolLines"].is_array()) {
            return base::Fail("toolLines is not a list");
        }
        for (const In& line : j["toolLines"]) {
            if (!line.is_string()) {
                return base::Fail("a tool line that is not a text");
            }
            d.toolLines.push_back(line.get<std::string>());
        }
    }
    if (j.contains("predictedLayout") && !j["predictedLayout"].is_null()) {
        const In& layout = j["predictedLayout"];
        const base::Result<const In*> p5 = Member(layout, "predictedLayout", "partition5", true);
        const base::Result<const In*> created = Member(layout, "predictedLayout", "newPartition", true);
        if (!p5 || !created) {
            return base::Fail("a predictedLayout without partition5 or newPartition");
        }
        base::Result<DocumentPartition> a = ReadPartition(**p5, "partition5");
        base::Result<DocumentPartition> b = ReadPartition(**created, "newPartition");
        if (!a || !b) {
            return !a ? a.Reason() : b.Reason();
        }
        d.partition5 = *a;
        d.newPartition = *b;
    }
    return d;
}

base::Result<CheckDocument> LoadDocument(const std::string& path) {
    const base::Result<nlohmann::json> read = platform::document::Load(path, kLimits);
    if (!read) {
        return read.Reason();
    }
    return ReadDocument(*read);
}

const char* StyleName(std::int64_t style) {
    switch (style) {
    case PARTITION_STYLE_MBR:
        return "MBR";
    case PARTITION_STYLE_GPT:
        return "GPT";
    default:
        return "RAW";
    }
}

const DocumentCheck* CheckDocument::DecidingCheck() const {
    for (const DocumentCheck& check : checks) {
        if (!check.passed) {
            return &check;
        }
    }
    return nullptr;
}

} // namespace checker
