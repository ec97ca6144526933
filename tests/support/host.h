// What the tests need to know about the system they run on.
#pragma once

namespace kep::test {

// Whether the Windows build runs under Wine rather than on Windows, for the
// few assertions where Wine behaves differently (each skip says why). False
// on every other system.
bool RunningUnderWine();

}  // namespace kep::test
