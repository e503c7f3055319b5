#pragma once

#include <deque>
#include <string>

namespace sim {

class Bench;
struct ScpiCommand;

struct Response
{
    bool drop = false;     // close the connection; with hasReply, after sending `text` without its LF
    bool hasReply = false;
    std::string text;      // without terminator
};

// One client connection's view of the instrument, for any transport. Keeps the
// connection's own error queue; everything else lives in the Bench.
class ScpiSession
{
public:
    explicit ScpiSession(Bench &bench, std::string transport = "raw");

    // One command line, terminator already removed. Blocks for *OPC? while a sweep runs.
    Response handle(const std::string &commandLine);

    int id() const { return sessionId; }

private:
    Response respond(const std::string &commandLine);
    Response execute(const ScpiCommand &cmd);
    void pushError(int code, const std::string &text);

    Bench &bench;
    std::string transport;
    int sessionId;
    std::deque<std::string> errors;
};

} // namespace sim
