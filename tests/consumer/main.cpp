/*
 * Prints an ownerless port's version and exits 0 only for 1.17.
 */
#include <uKepComport.h>
#include <uKepComportE.h>

#include <cstdio>

int main() {
  kep::TKepComPort port(nullptr);
  std::printf("%s\n", kep::ToUtf8(port.Version()).c_str());
  return port.Version() == u"1.17" ? 0 : 1;
}
