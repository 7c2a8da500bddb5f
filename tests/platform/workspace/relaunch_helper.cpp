// Records its own start in the file argv[1]; the first instance relaunches itself once.
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/workspace/workspace.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pivra::workspace::setLaunchArguments(argc, argv);
  int lines = 0;
  {
    std::ifstream in(argv[1]);
    std::string l;
    while (std::getline(in, l)) ++lines;
  }
  {
    std::ofstream out(argv[1], std::ios::app);
    out << ::getpid() << ' ' << ::getppid() << ' ' << (argc > 2 ? argv[2] : "") << '\n';
  }
  if (lines == 0) return pivra::workspace::relaunch() ? 0 : 1;
  return 0;
}
