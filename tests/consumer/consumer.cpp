// Uses the installed package through its umbrella header only.
#include <lynstun/lynstun.h>

#include <cstdio>

int main() {
  lyn::TComponent owner;
  std::printf("lynstun consumer: %s\n", owner.ClassName().c_str());
  return owner.ClassName() == "TComponent" ? 0 : 1;
}
