// The program a relaunch test starts on Windows: writes what it was given, as
// "<TARNWICK_CERT_RESTARTED>|<working folder>|<first argument>", to seen.txt in its working
// folder (through a temporary file, so a reader never sees half of it).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* restarted = std::getenv("TARNWICK_CERT_RESTARTED");
  const std::string text = std::string(restarted ? restarted : "") + "|" +
                           std::filesystem::current_path().string() + "|" +
                           (argc > 1 ? argv[1] : "");
  {
    std::ofstream out("seen.tmp", std::ios::binary);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename("seen.tmp", "seen.txt", ec);
  return ec ? 1 : 0;
}
