// The seam through which Meshload's own tests reach internals: classes name
// p2p::test::Access as a friend, and only the test support library
// (tests/meshload/support) defines it. Nothing of the shipped library uses
// or exports it.
#pragma once

namespace p2p::test {
struct Access;
}  // namespace p2p::test
