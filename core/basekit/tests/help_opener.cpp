// Opens one help topic as a program installed beside its pages would:
// help_opener TOPIC.
#include <cstdlib>

#include "basekit.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    ShowHelpTopic(nullptr, static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)));
    return 0;
}
