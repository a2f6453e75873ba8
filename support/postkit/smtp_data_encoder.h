// smtp_data_encoder.h - message text made into the bytes an SMTP client may
// send after DATA, whatever the file holds (internal to Postkit; the SMTP
// client's sendData is its one user, its test the other).
//
// The input is the transmission form: dot-stuffed, lines ended by CR LF. What
// comes out keeps that form where the input has it and mends it where not:
//   - a bare CR and a bare LF each become CR LF (the rule the receiver applies
//     to what it is sent), so no CR without LF and no LF without CR is sent;
//   - a "." that begins a line and is not followed by a second "." is doubled
//     (a stuffed line passes as it is);
//   - a line holding only "." ends the data only as the input's last line
//     when the input carries its end line; anywhere else it is sent stuffed.
// So the only CR LF "." CR LF sent is the end of the data, which finish()
// always supplies: nothing in a file can end the data early and have its
// rest read as commands.
//
// Streaming, one block at a time, state kept across blocks: a block that
// needs no change is handed back as it is, without a copy.
#ifndef MERVANE_POSTKIT_SMTP_DATA_ENCODER_H
#define MERVANE_POSTKIT_SMTP_DATA_ENCODER_H

#include <string>
#include <string_view>

namespace postkit::smtp {

class DataEncoder {
  public:
    // The bytes to send for the next block: in itself when it needed no
    // change, else out's text (out is overwritten).
    std::string_view feed(std::string_view in, std::string& out);
    // What ends the data after the last block. endLineInInput: the input's
    // last line is its end-of-data line (held back by feed until now).
    std::string_view finish(bool endLineInInput) const;

  private:
    // Text: inside a line. Cr: a CR was sent, its LF not yet. LineStart: the
    // next byte begins a line. Dot: a line's first "." was sent. DotCr and
    // DotEnd: a "." line's CR, or its whole line end, read and held back.
    enum class At { LineStart, Text, Cr, Dot, DotCr, DotEnd } at_ = At::LineStart;
};

} // namespace postkit::smtp

#endif
