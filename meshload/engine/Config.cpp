#include "Config.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "AtomicFile.h"
#include "framework/logger.h"
#include "framework/utilities.h"

namespace p2p {

thread_local Config* kConfig = nullptr;

uint64_t Config::nextRevision() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

const char* const Config::kDefault =
    R"({"live":{"pconf":{"reporterserver":"https://report.lirramusic.com/live/report"}}})";

namespace {

// One writer of a configuration file at a time in the process.
std::mutex& fileMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "/" + key;
}

Config::Parts splitPath(const std::string& path) {
  return util::split(path, "/");
}

void warnDepth1() {
  logger::warn("depth of path must greater than 1!");
}

// Whether the JSON text nests arrays and objects deeper than `limit`,
// counted without recursion (brackets inside strings do not count).
bool nestsDeeperThan(const std::string& text, size_t from, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// parson keeps every number as a double; so does the tree.
void toDoubles(Config::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) toDoubles(child);
  }
}

void dumpString(const std::string& s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));  // "/" and UTF-8 as they are
        }
    }
  }
  out.push_back('"');
}

void dumpValue(const Config::Json& v, std::string& out) {
  switch (v.type()) {
    case Config::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        dumpString(it.key(), out);
        out.push_back(':');
        dumpValue(it.value(), out);
      }
      out.push_back('}');
      break;
    }
    case Config::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        dumpValue(e, out);
      }
      out.push_back(']');
      break;
    }
    case Config::Json::value_t::string:
      dumpString(v.get_ref<const std::string&>(), out);
      break;
    case Config::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Config::Json::value_t::number_integer:
    case Config::Json::value_t::number_unsigned:
    case Config::Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";  // JSON has no form for these
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%1.17g", d);
        out += buf;
      }
      break;
    }
    default:
      out += "null";
  }
}

// Truncation toward zero into 64 bits, without undefined behaviour for
// values out of range.
int64_t truncate64(double d) {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

uint64_t truncateU64(double d) {
  const double t = std::trunc(d);
  if (t >= 9223372036854775808.0 && t < 18446744073709551616.0) return static_cast<uint64_t>(t);
  return static_cast<uint64_t>(truncate64(d));
}

}  // namespace

template <class T>
T Config::convert(double d) {
  if constexpr (std::is_same_v<T, double>) {
    return d;
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    return static_cast<T>(truncateU64(d));
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return static_cast<unsigned int>(static_cast<uint64_t>(truncate64(d)));
  } else if constexpr (std::is_same_v<T, unsigned char>) {
    return static_cast<unsigned char>(static_cast<uint32_t>(static_cast<uint64_t>(truncate64(d))));
  } else if constexpr (std::is_same_v<T, int>) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(truncate64(d))));
  } else {
    return static_cast<T>(truncate64(d));
  }
}

Config::~Config() {
  destroy();
}

int Config::init() {
  forget();
  root_ = std::make_unique<Json>();
  if (!parse(kDefault, *root_) || !root_->is_object()) {
    logger::warn("default config parse failed");
    root_.reset();
    return 1;
  }
  return 0;
}

int Config::destroy() {
  forget();
  if (root_) {
    save();
    root_.reset();
  }
  return Object::destroy();
}

void Config::setFile(const std::string& path, bool owner) {
  file_ = path;
  owner_ = owner;
}

bool Config::parse(const std::string& text, Json& out) {
  return parseWithin(text, out, kMaxDepth);
}

bool Config::parseWithin(const std::string& text, Json& out, int limit) {
  size_t skip = 0;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    skip = 3;
  }
  if (nestsDeeperThan(text, skip, limit)) {
    logger::warn("config nesting too deep, depth: %d", limit);
    return false;
  }
  Json parsed =
      Json::parse(text.begin() + static_cast<std::ptrdiff_t>(skip), text.end(), nullptr, false);
  if (parsed.is_discarded()) return false;
  toDoubles(parsed);
  out = std::move(parsed);
  return true;
}

std::string Config::dump(const Json& value) {
  std::string out;
  dumpValue(value, out);
  return out;
}

std::string Config::serialize() const {
  return root_ ? dump(*root_) : std::string();
}

bool Config::save() const {
  if (file_.empty() || !owner_ || !root_) return false;
  const std::string text = serialize();
  std::lock_guard lock(fileMutex());
  return writeFileAtomically(file_, text);
}

int Config::load() {
  if (file_.empty()) {
    logger::error("Config::load, file empty!");
    return 1;
  }
  std::error_code missing;
  if (!std::filesystem::exists(file_, missing) && !missing) {
    // A first start: nothing was saved yet, the tree keeps its defaults.
    logger::info("Config::load, no file yet: %s", file_.c_str());
    return 1;
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  Json parsed;
  if (!in || !parse(text.str(), parsed)) {
    logger::error("Config::load, json parse file error!");
    return 1;
  }
  if (parsed.is_object() && root_) merge(&parsed, root_.get(), "");
  return 0;
}

const Config::Json* Config::valueOf(const Parts& parts) const {
  if (!root_) return nullptr;
  const Json* cur = root_.get();
  const Json* result = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto it = cur->find(parts[i]);
    if (it == cur->end()) continue;  // a missing level is passed over
    if (it->is_object()) {
      result = &*it;
      cur = result;
      continue;
    }
    result = (i + 1 == parts.size()) ? &*it : nullptr;
    break;
  }
  return result;
}

const Config::Json* Config::valueAt(std::string_view path) const {
  if (!root_) return nullptr;
  if (auto it = found_.find(path); it != found_.end()) return it->second;
  const Json* v = walk(path);
  // Some paths carry a resource's id: the kept answers stay bounded.
  if (found_.size() >= kKeptPaths) found_.clear();
  found_.emplace(path, v);
  return v;
}

const Config::Json* Config::walk(std::string_view path) const {
  const Json* cur = root_.get();
  const Json* result = nullptr;
  // The parts are those of splitPath: empty ones count, a trailing one
  // does not.
  size_t start = 0;
  while (start < path.size()) {
    const size_t at = path.find('/', start);
    const bool last = at == std::string_view::npos || at + 1 == path.size();
    const std::string_view part =
        path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    start = at == std::string_view::npos ? path.size() : at + 1;
    auto it = cur->find(part);
    if (it == cur->end()) continue;  // a missing level is passed over
    if (it->is_object()) {
      result = &*it;
      cur = result;
      continue;
    }
    result = last ? &*it : nullptr;
    break;
  }
  return result;
}

const Config::Json* Config::objectOf(const Parts& parts) const {
  return const_cast<Config*>(this)->objectOf(parts);
}

Config::Json* Config::objectOf(const Parts& parts) {
  forget();
  if (!root_) return nullptr;
  Json* cur = root_.get();
  for (const std::string& part : parts) {
    auto it = cur->find(part);
    if (it == cur->end() || !it->is_object()) return nullptr;
    cur = &*it;
  }
  return cur;
}

template <class T>
T Config::as(std::string_view path, T def) const {
  if (path.empty()) warnDepth1();
  const Json* v = valueAt(path);
  if (!v || !v->is_number()) return def;
  return convert<T>(v->get<double>());
}

std::string Config::asString(std::string_view path, const std::string& def) const {
  if (path.empty()) warnDepth1();
  const Json* v = valueAt(path);
  if (!v || !v->is_string()) return def;
  return v->get<std::string>();
}

void Config::pushNumber(const std::string& path, double d) {
  auto push = [&](auto& table) {
    auto it = table.find(path);
    if (it != table.end() && it->second) {
      using T = std::remove_pointer_t<typename std::decay_t<decltype(table)>::mapped_type>;
      *it->second = convert<T>(d);
    }
  };
  push(doubles_);
  push(ints_);
  push(longs_);
  push(longLongs_);
  push(uints_);
  push(ulongs_);
  push(ulongLongs_);
}

template <class T>
int Config::set(const std::string& path, T value) {
  const Parts parts = splitPath(path);
  if (parts.empty()) return 1;  // an empty path never touches the tree
  if (parts.size() < 2) logger::warn("depth of path must greater than 2!");
  Json* obj = objectOf(Parts(parts.begin(), parts.end() - 1));
  if (!obj) return 1;
  auto it = obj->find(parts.back());
  if (it != obj->end() && it->is_object()) return 1;
  const double d = static_cast<double>(value);
  (*obj)[parts.back()] = d;
  pushNumber(path, d);
  return 0;
}

int Config::produce(const std::string& path) {
  forget();
  const Parts parts = splitPath(path);
  if (parts.empty()) {
    warnDepth1();
    return 0;
  }
  if (!root_) return 0;
  Json* cur = root_.get();
  for (const std::string& part : parts) {
    auto it = cur->find(part);
    if (it != cur->end()) {
      if (!it->is_object()) return 1;
      cur = &*it;
      continue;
    }
    // A new level inherits the plain settings of its parent.
    Json child = Json::object();
    for (auto m = cur->begin(); m != cur->end(); ++m) {
      if (!m->is_object()) child[m.key()] = m.value();
    }
    (*cur)[part] = std::move(child);
    cur = &(*cur)[part];
  }
  return 0;
}

void Config::merge(const Json* src, Json* dst, const std::string& path) {
  forget();
  if (!src || !dst || !src->is_object() || !dst->is_object()) return;
  std::vector<std::pair<std::string, const Json*>> nested;
  // Plain values first, so that a nested object's own values, merged below,
  // win over the values cascaded into it from its parent.
  for (auto it = src->begin(); it != src->end(); ++it) {
    if (it->is_object()) {
      nested.emplace_back(it.key(), &*it);
      continue;
    }
    (*dst)[it.key()] = it.value();
    cascade(path, *dst, it.key());
  }
  for (const auto& [name, value] : nested) {
    const std::string full = join(path, name);
    auto it = dst->find(name);
    if (it != dst->end()) {
      if (it->is_object()) merge(value, &*it, full);
      continue;  // a plain member keeps its place; the object is dropped
    }
    if (name.find('/') != std::string::npos) {
      // No level can hold a name with a slash (paths split there), and
      // producing its path would make the levels its parts name instead:
      // one per slash, as deep as the text is long, past what the file
      // can be read back with.
      logger::warn("sub val has produced");
      continue;
    }
    produce(full);
    it = dst->find(name);
    if (it != dst->end() && it->is_object()) {
      merge(value, &*it, full);
    } else {
      logger::warn("sub val has produced");
    }
  }
}

void Config::cascade(const std::string& path, Json& obj, const std::string& key) {
  forget();
  auto found = obj.find(key);
  if (found == obj.end()) return;
  const Json value = *found;
  const std::string full = join(path, key);
  if (value.is_boolean()) {
    auto it = bools_.find(full);
    if (it != bools_.end() && it->second) *it->second = value.get<bool>();
  } else if (value.is_number()) {
    pushNumber(full, value.get<double>());
  } else if (value.is_string()) {
    auto it = strings_.find(full);
    if (it != strings_.end() && it->second) *it->second = value.get<std::string>();
  }
  // The value reaches every object below, and the variables bound there.
  for (auto child = obj.begin(); child != obj.end(); ++child) {
    if (!child->is_object()) continue;
    (*child)[key] = value;
    cascade(join(path, child.key()), *child, key);
  }
}

int Config::update(const std::string& modulePath, const std::string& text) {
  const Parts parts = splitPath(modulePath);
  if (parts.empty()) warnDepth1();
  Json* obj = objectOf(parts);
  if (!obj) logger::warn("path must exist while update config!");
  Json parsed;
  // The text lands below the module's own levels; the tree as a whole
  // stays within the bound, so that the file it writes reads back.
  const int room = kMaxDepth - static_cast<int>(parts.size());
  if (!parseWithin(text, parsed, room)) {
    logger::warn("content must be json!");
    return 1;
  }
  if (!parsed.is_object()) return 1;
  if (obj) merge(&parsed, obj, modulePath);
  save();
  return 0;
}

int Config::update(const std::string& answer) {
  if (answer.empty()) return 1;
  Json parsed;
  if (!parse(answer, parsed)) {
    logger::warn("content must be json!");
    return 1;
  }
  if (!parsed.is_object()) return 1;
  auto code = parsed.find("code");
  if (code != parsed.end() && code->is_number() && std::trunc(code->get<double>()) != 0) return 1;
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_object()) {
    logger::warn("data must be define!");
    return 1;
  }
  // Keys that open this machine to requests are the host's and the local
  // file's alone: the service's answer never sets them.
  for (const char* key : kLocalOnlyKeys) {
    const Parts parts = splitPath(key);
    Json* section = &*data;
    for (size_t i = 0; section && i + 1 < parts.size(); ++i) {
      auto it = section->find(parts[i]);
      section = it != section->end() && it->is_object() ? &*it : nullptr;
    }
    // Also a plain member at the top, which a new section would copy.
    for (Json* holder : {section, &*data}) {
      if (holder && holder->erase(parts.back()) != 0)
        logger::warn("configuration answer may not set %s: ignored", key);
    }
  }
  if (root_) merge(&*data, root_.get(), "");
  save();
  return 0;
}

template <class T>
int Config::bindNumber(std::map<std::string, T*>& table, const std::string& path, T* var) {
  const Parts parts = splitPath(path);
  if (parts.empty()) warnDepth1();
  table[path] = var;
  const Json* v = valueOf(parts);
  if (!v || !v->is_number() || !var) return 1;
  *var = convert<T>(v->get<double>());
  return 0;
}

int Config::bind(const std::string& path, double* var) {
  return bindNumber(doubles_, path, var);
}
int Config::bind(const std::string& path, int* var) {
  return bindNumber(ints_, path, var);
}
int Config::bind(const std::string& path, long* var) {
  return bindNumber(longs_, path, var);
}
int Config::bind(const std::string& path, long long* var) {
  return bindNumber(longLongs_, path, var);
}
int Config::bind(const std::string& path, unsigned int* var) {
  return bindNumber(uints_, path, var);
}
int Config::bind(const std::string& path, unsigned long* var) {
  return bindNumber(ulongs_, path, var);
}
int Config::bind(const std::string& path, unsigned long long* var) {
  return bindNumber(ulongLongs_, path, var);
}

int Config::bind(const std::string& path, bool* var) {
  const Parts parts = splitPath(path);
  if (parts.empty()) warnDepth1();
  bools_[path] = var;
  const Json* v = valueOf(parts);
  if (!v || !v->is_boolean() || !var) return 1;
  *var = v->get<bool>();
  return 0;
}

int Config::bind(const std::string& path, std::string* var) {
  const Parts parts = splitPath(path);
  if (parts.empty()) warnDepth1();
  strings_[path] = var;
  const Json* v = valueOf(parts);
  if (!v || !v->is_string() || !var) return 1;
  *var = v->get<std::string>();
  return 0;
}

int Config::unbind(const std::string& path) {
  doubles_.erase(path);
  ints_.erase(path);
  longs_.erase(path);
  longLongs_.erase(path);
  uints_.erase(path);
  ulongs_.erase(path);
  ulongLongs_.erase(path);
  bools_.erase(path);
  strings_.erase(path);
  return 0;
}

template unsigned int Config::as<unsigned int>(std::string_view, unsigned int) const;
template int Config::as<int>(std::string_view, int) const;
template double Config::as<double>(std::string_view, double) const;
template long long Config::as<long long>(std::string_view, long long) const;
template unsigned long Config::as<unsigned long>(std::string_view, unsigned long) const;
template unsigned long long Config::as<unsigned long long>(std::string_view,
                                                           unsigned long long) const;
template unsigned char Config::as<unsigned char>(std::string_view, unsigned char) const;
template int Config::set<int>(const std::string&, int);
template int Config::set<unsigned int>(const std::string&, unsigned int);

}  // namespace p2p
