#include <cstdio>

// The desktop application is not built yet: only the wire-protocol library exists so far.
int main() {
  std::puts("Quillmere PC: the service is not built yet; nothing to start.");
  return 0;
}
