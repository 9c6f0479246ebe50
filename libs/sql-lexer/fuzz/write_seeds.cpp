// Writes every statement of the normalisation table as one seed file.
#include <fstream>
#include <iostream>
#include <string>

#include "../tests/normalize_cases.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_seeds DIR\n";
    return 2;
  }
  int n = 0;
  for (const auto cases : normalize_cases::kAll) {
    for (const auto& c : cases) {
      std::ofstream out(std::string(argv[1]) + "/case-" + std::to_string(n++), std::ios::binary);
      out << c.input;
    }
  }
  std::cout << n << " seeds\n";
  return 0;
}
