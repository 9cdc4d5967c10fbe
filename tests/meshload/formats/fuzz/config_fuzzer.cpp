// Feeds arbitrary text to the configuration tree as hp.conf would reach it
// (parsed, merged into the tree with bound variables, dumped back), as a
// configuration service answer and as a module's update. Refusals are
// expected; a crash, a sanitizer report or a dump that does not parse back
// is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<p2p::Config> c(p2p::Object::create<p2p::Config>("Config"));
  int n = 0;
  unsigned long long u = 0;
  bool flag = false;
  std::string s;
  c->bind("fs/n", &n);
  c->bind("fs/sub/u", &u);
  c->bind("fs/flag", &flag);
  c->bind("fs/sub/s", &s);
  c->produce("fs/sub");

  p2p::Config::Json parsed;
  if (p2p::Config::parse(text, parsed)) {
    c->merge(&parsed, c->objectOf({}), "");
    const std::string dumped = p2p::Config::dump(parsed);
    p2p::Config::Json again;
    if (!p2p::Config::parse(dumped, again)) __builtin_trap();
  }
  c->update(text);
  c->update("fs", text);
  (void)c->as<unsigned char>("fs/sub/n", 0);
  (void)c->as<long long>("fs/sub/u", 0);
  (void)c->asString("fs/sub/s", "");
  const std::string tree = c->serialize();
  p2p::Config::Json back;
  if (!p2p::Config::parse(tree, back)) __builtin_trap();
  return 0;
}
