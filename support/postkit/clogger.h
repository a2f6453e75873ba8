/*
 * clogger.h - CLogger, the debug-log writer: leveled, time-stamped lines in a
 * text file that several processes may share.
 *
 * Who includes it: Postkit's own sources and libraries that carry their own
 * instance (the RADIUS client compiles clogger.cpp in). It needs only the
 * platform layer's named mutexes, made when a line or buffer first needs
 * them (lazy_mutex.h): a logger set up when its library is loaded makes
 * nothing until it writes.
 *
 * A line is "(<level>:<thread>) m/d/yyyy h:mm:ss <text>\n", or a tab and the
 * text for level 8. A line is written when its level is LoggerInfo or shares
 * a bit with the mask. Each line, and each buffered log when it is written
 * out, reaches the file as one piece: the file mutex, named after the path,
 * is shared by every process that writes the same file by the same path.
 * Files are opened without following a link at their name. When the file
 * cannot be opened the text goes to "error.log" in the log folder (LOGS under
 * the root, where "default.log" is too); when that fails as well it is lost.
 * SetFile refuses a path of MAX_PATH characters or more (206) and keeps the
 * file it had.
 *
 * Buffered logs: OpenBuffer registers a caller's memory (up to 65,535 bytes,
 * kept by the caller until CloseBuffer or FlushAll); WriteBuffered collects
 * lines there and writes the buffer out when the next line and 128 bytes
 * more would not fit. Lock order: list mutex, then file mutex.
 *
 * Threads: every member may be called from any thread. The object is neither
 * copyable nor movable. Formatted text is cut to 2047 characters.
 */
#ifndef POSTKIT_CLOGGER_H
#define POSTKIT_CLOGGER_H

#include <mutex>
#include <vector>

#include "platform/lazy_mutex.h"
#include "platform/win32.h"

enum LoggerLevel : WORD {
    LoggerCritical = 1, // also passed to the callback
    LoggerError = 2,    // also passed to the callback
    LoggerDebug = 4,
    LoggerDebugTab = 8, // continuation: a tab instead of the prefix
    LoggerMemory = 16,  // also passed to the callback
    LoggerWarning = 32, // also passed to the callback
    LoggerRadius = 64,
    LoggerReject = 128,
    LoggerInfo = 256, // written whatever the mask
};

// Receives (1, context, text, 0, 0) for CRITICAL, Error, Memory and Warning lines.
using CLoggerCallback = void (*)(DWORD kind, void* context, const char* text, DWORD reserved1,
                                 DWORD reserved2);

class CLogger {
  public:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // The first call also names the two mutexes after this path (they are
    // made when first needed). TRUE, or FALSE for a path of 260 characters
    // or more, which is not taken.
    DWORD SetFile(const char* path);
    void SetLevels(WORD mask);
    void SetCallback(CLoggerCallback callback, void* context);

    void Write(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The id of a new buffered log over `buffer` (cleared to zeros); 0 before
    // SetFile, for a NULL buffer or a size whose low 16 bits are 0.
    DWORD OpenBuffer(char* buffer, DWORD size);
    // With no buffered log of that id the line goes straight to the file.
    void WriteBuffered(DWORD id, DWORD level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Writes the buffered log out and forgets it; 1 when it was found, else 0.
    int CloseBuffer(DWORD id);
    // Writes out and forgets every buffered log, if the list can be had within 500 ms.
    void FlushAll();

    // Hold the file mutex across several writes of one thread.
    DWORD LockFile();
    BOOL UnlockFile();

  private:
    struct BufferedLog {
        char* buffer;
        DWORD size;
        DWORD position;
        DWORD id;
    };

    bool levelWanted(DWORD level) const;
    void callBack(DWORD level, const char* text);
    void writeOut(BufferedLog& log);
    void writeText(const char* text, size_t length);

    MvLazyMutex fileMutex_;
    MvLazyMutex listMutex_;
    std::mutex pathLock_; // path_ within this process
    char path_[MAX_PATH];
    WORD levels_;
    std::vector<BufferedLog> logs_;
    CLoggerCallback callback_;
    void* context_;
};

#endif
