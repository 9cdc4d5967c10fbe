#pragma once

// p2p::Config: an engine's configuration tree.
//
// A JSON object whose first level holds one object per module ("fs", "net",
// "punch", "vod", "dns", "live"), read by slash-separated paths such as
// "fs/cdn_concurrent_num", each read naming its own default. The tree starts
// from a small built-in default, is filled from the engine's hp.conf, takes
// each module's built-in defaults while the configuration service has not
// answered yet (update_time 0), takes the service's answer, and is written
// back to the file. Variables bound to a path follow every change of it.
//
// Reads skip a missing level: module/level/key reads module/key when the
// module has no member "level".
//
// The tree belongs to its engine's thread (p2p::kConfig); nothing is locked.
// Only the file is shared between engines: a Config writes it only when it
// owns it (setFile(path, true)); writes go to a temporary file in the same
// folder that is renamed over hp.conf, one writer of the process at a time.
//
// File form: compact JSON, members in tree order, numbers "%1.17g", "/" not
// escaped; a leading UTF-8 byte-order mark is skipped on reading.
//
// The file and the service's answer are outside input, and every walk of
// the tree recurses: texts nested deeper than kMaxDepth arrays and objects
// are refused before anything is parsed ("config nesting too deep"), so
// that the tree and the file stay as they were.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/Object.h"

namespace p2p {

class Config : public Object {
 public:
  using Json = nlohmann::ordered_json;
  using Parts = std::vector<std::string>;

  Config() = default;
  ~Config() override;

  // Parses the built-in default; 1 with "default config parse failed".
  int init() override;
  // Writes the tree to the file (when owned), then frees it.
  int destroy() override;

  // Names the file. owner = false: the file is read but never written (for
  // engines that only share another engine's directory).
  void setFile(const std::string& path, bool owner = true);
  const std::string& file() const { return file_; }
  bool ownsFile() const { return owner_; }

  // Reads the file and merges it into the tree; 0 after a merge, else 1.
  int load();

  // The number at path converted to T (truncated toward zero; unsigned
  // types keep the low bits), or def when missing or not a JSON number.
  template <class T>
  T as(std::string_view path, T def) const;
  std::string asString(std::string_view path, const std::string& def) const;

  // Lookup with missing levels skipped; null when nothing fits.
  const Json* valueOf(const Parts& parts) const;
  // The same for a slash-separated path. Reads run many times on every
  // request and every read of a session, and an object's members are a
  // list searched in order: each path's answer (also "nothing") is kept
  // until the tree next changes.
  const Json* valueAt(std::string_view path) const;
  // Strict lookup of an object; an empty list gives the root.
  const Json* objectOf(const Parts& parts) const;
  Json* objectOf(const Parts& parts);

  // Stores a number at path (the enclosing object must exist) and pushes it
  // into the numeric variables bound to that exact path. 0 when stored; 1
  // when the enclosing object is missing or the member holds an object.
  template <class T>
  int set(const std::string& path, T value);

  // Makes every level of path exist; a new level starts with copies of its
  // parent's plain members. 1 when a level holds something else.
  int produce(const std::string& path);

  // Merges a JSON object text into the object at modulePath, then writes
  // the file. 1 when the text is not a JSON object.
  int update(const std::string& modulePath, const std::string& text);
  // Takes a configuration service answer {"code", "data"}: merges "data"
  // into the root and writes the file. 0 after a merge, else 1 (a non-zero
  // code changes nothing and writes nothing). The keys of kLocalOnlyKeys
  // in the answer are dropped, logged.
  int update(const std::string& answer);
  // Keys that widen what this machine accepts or where the engine writes:
  // set by the local hp.conf or the host only, never by the service.
  static constexpr const char* kLocalOnlyKeys[] = {"fs/download_roots", "fs/allow_private_xhost",
                                                   "fs/listen_any_addr"};

  void merge(const Json* src, Json* dst, const std::string& path);
  void cascade(const std::string& path, Json& obj, const std::string& key);

  // Binds a variable to path: it receives the path's current value now (0;
  // 1 when there is none) and every later change of the path.
  int bind(const std::string& path, double* var);
  int bind(const std::string& path, int* var);
  int bind(const std::string& path, long* var);
  int bind(const std::string& path, long long* var);
  int bind(const std::string& path, unsigned int* var);
  int bind(const std::string& path, unsigned long* var);
  int bind(const std::string& path, unsigned long long* var);
  int bind(const std::string& path, bool* var);
  int bind(const std::string& path, std::string* var);
  int unbind(const std::string& path);

  // The tree in the file's text form; empty without a tree.
  std::string serialize() const;
  // Writes the tree to the file when a file is named and owned.
  bool save() const;

  const Json* root() const { return root_.get(); }

  // Changes whenever the tree changes (or a way to change it is handed
  // out), never to a value another tree of the process had: a reader that
  // keeps values it read reads them again once the revision differs.
  uint64_t revision() const { return revision_; }

  // The JSON text form of the file for any value (compact, "%1.17g").
  static std::string dump(const Json& value);
  // Parses a text (a leading byte-order mark skipped); numbers become
  // doubles. False when it is no JSON or nests deeper than kMaxDepth (out
  // is then left alone).
  static bool parse(const std::string& text, Json& out);

  static const char* const kDefault;
  // The deepest nesting of arrays and objects a parsed text may have.
  static constexpr int kMaxDepth = 100;

 private:
  // parse with the nesting bound `limit`.
  static bool parseWithin(const std::string& text, Json& out, int limit);
  template <class T>
  static T convert(double d);
  template <class T>
  int bindNumber(std::map<std::string, T*>& table, const std::string& path, T* var);
  void pushNumber(const std::string& path, double d);
  // The walk behind valueAt.
  const Json* walk(std::string_view path) const;
  // Drops the answers kept by valueAt: called by everything that changes
  // the tree or hands out a way to change it.
  void forget() {
    revision_ = nextRevision();
    if (!found_.empty()) found_.clear();
  }
  static uint64_t nextRevision();
  static constexpr size_t kKeptPaths = 4096;

  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::unique_ptr<Json> root_;
  mutable std::unordered_map<std::string, const Json*, PathHash, std::equal_to<>> found_;
  std::string file_;
  bool owner_ = false;
  uint64_t revision_ = nextRevision();

  std::map<std::string, double*> doubles_;
  std::map<std::string, int*> ints_;
  std::map<std::string, long*> longs_;
  std::map<std::string, long long*> longLongs_;
  std::map<std::string, unsigned int*> uints_;
  std::map<std::string, unsigned long*> ulongs_;
  std::map<std::string, unsigned long long*> ulongLongs_;
  std::map<std::string, bool*> bools_;
  std::map<std::string, std::string*> strings_;
};

extern thread_local Config* kConfig;

// A value of this thread's configuration tree, or def on a thread without
// one (a part run alone, outside an engine).
template <class T>
T configOr(const char* path, T def) {
  return kConfig ? kConfig->as<T>(path, def) : def;
}
inline std::string configTextOr(const char* path, const std::string& def) {
  return kConfig ? kConfig->asString(path, def) : def;
}

extern template unsigned int Config::as<unsigned int>(std::string_view, unsigned int) const;
extern template int Config::as<int>(std::string_view, int) const;
extern template double Config::as<double>(std::string_view, double) const;
extern template long long Config::as<long long>(std::string_view, long long) const;
extern template unsigned long Config::as<unsigned long>(std::string_view, unsigned long) const;
extern template unsigned long long Config::as<unsigned long long>(std::string_view,
                                                                  unsigned long long) const;
extern template unsigned char Config::as<unsigned char>(std::string_view, unsigned char) const;
extern template int Config::set<int>(const std::string&, int);
extern template int Config::set<unsigned int>(const std::string&, unsigned int);

}  // namespace p2p
