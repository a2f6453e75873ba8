// Logs from a process of its own for the Postkit tests (tests only).
//   postkit_log_writer records <source> <count> <lines>
//       closes <count> records of <lines> OPR lines "<source> R<n> line <k>" each
//   postkit_log_writer event <source>
//       sends one system-log entry "<source>" (0x61400403) under <source>
//   postkit_log_writer hold
//       takes the log mutex, says "held" on stdout and waits to be killed
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "postkit_log.h"

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold") {
        HANDLE mutex = CreateMutex(nullptr, FALSE, "Tellane-Mervane-Log");
        if (mutex == nullptr || WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0)
            return 1;
        std::puts("held");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (mode == "event" && argc == 3) {
        LogRecord* record = XLogOpenRecord(nullptr, argv[2]);
        if (record == nullptr)
            return 3;
        XLogAppendToRecord(LOG_TYPE_SRV, record, LOG_DEST_EVENTLOG, 0x61400403, 1, argv[2]);
        XLogCloseRecord(record);
        return 0;
    }
    if (mode == "records" && argc == 5) {
        const char* source = argv[2];
        int count = std::atoi(argv[3]);
        int lines = std::atoi(argv[4]);
        ServerHandle* server = OpenMailServer(nullptr);
        if (server == nullptr)
            return 2;
        for (int r = 0; r < count; ++r) {
            LogRecord* record = XLogOpenRecord(server, source);
            if (record == nullptr)
                return 3;
            std::string number = std::to_string(r);
            for (int k = 0; k < lines; ++k)
                XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0, 4, "%1 R%2 line %3",
                                   source, number.c_str(), std::to_string(k).c_str());
            XLogCloseRecord(record);
        }
        CloseMailServer(server);
        return 0;
    }
    std::fprintf(stderr, "usage: %s records <source> <count> <lines> | event <source> | hold\n",
                 argv[0]);
    return 64;
}
