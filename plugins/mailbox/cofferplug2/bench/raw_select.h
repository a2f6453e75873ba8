// raw_select.h - the benchmark's reference: one prepared SELECT on one unixODBC connection, kept
// apart because the ODBC headers and the suite's Windows types cannot share a file.
#ifndef MERVANE_COFFERPLUG2_RAW_SELECT_H
#define MERVANE_COFFERPLUG2_RAW_SELECT_H

#include <string>

class RawSelect {
  public:
    RawSelect() = default;
    ~RawSelect();
    RawSelect(const RawSelect&) = delete;
    RawSelect& operator=(const RawSelect&) = delete;
    bool connect(const std::string& connectString, const std::string& sql);
    // Executes with the parameter and reads the first row; false when there is none.
    bool run(const std::string& parameter);

  private:
    void* env_ = nullptr;
    void* dbc_ = nullptr;
    void* stmt_ = nullptr;
    char parameter_[64] = "";
    long length_ = 0;
};

#endif
