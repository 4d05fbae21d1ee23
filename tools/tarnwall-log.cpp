// tarnwall-log: prints an activity log file as text, one line per entry,
// indented by depth (the activity window's text dump).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/Home.h"
#include "system/AppLogger.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::fputs("Usage: tarnwall-log [FILE]\n"
               "Prints the activity log FILE (default TARNWALL_HOME/QZ-Log.Log) as text.\n"
               "Exit status: 0 on success, 1 when the file cannot be read, 2 on a usage error.\n",
               argc > 2 ? stderr : stdout);
    return argc > 2 ? 2 : 0;
  }
  const std::string file = argc == 2 ? argv[1] : tarnwall::platform::TarnwallHome() + "/QZ-Log.Log";
  try {
    tarnwall::TAppLogger log;
    log.LoadFromFile(file);
    std::ostringstream text;
    log.DumpToStream(text);
    std::string out = text.str();
    std::string plain; // line ends of the host
    plain.reserve(out.size());
    for (char c : out)
      if (c != '\r') plain += c;
    std::fwrite(plain.data(), 1, plain.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwall-log: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
}
