#pragma once

// The resident memory of this process (VmRSS of /proc/self/status), in
// KiB; -1 when it cannot be read. For the benches that print what an
// attack or a load cost the engine running in them.

namespace lirra::testing {

long residentKiB();

}  // namespace lirra::testing
