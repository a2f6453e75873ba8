// Logs to the database from a process of its own for the Sqljournal tests (tests only).
//   sqljournal_writer <service> <records>
//       opens <records> records of <service> in turn, each writing one row
//       (0x61400109 "1.2.3.4" "<pid>") to the database log only.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "postkit_log.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    int count = std::atoi(argv[2]);
    std::string pid = std::to_string(getpid());
    for (int i = 0; i < count; ++i) {
        LogRecord* record = XLogOpenRecord(nullptr, argv[1]);
        if (record == nullptr)
            return 3;
        const char* inserts[] = {"1.2.3.4", pid.c_str()};
        XLogAppendToRecordArray(LOG_TYPE_OPR, record, LOG_DEST_DATABASE, 0x61400109, 2, inserts);
        XLogCloseRecord(record);
    }
    return 0;
}
