#include <cstdio>

int main() {
  std::puts("salvor");
  return 0;
}
