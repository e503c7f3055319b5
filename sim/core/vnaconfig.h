#pragma once

#include <string>
#include <vector>

namespace sim {

// How one channel is set up when the bench starts.
struct ChannelConfig
{
    int number = 1;
    std::vector<std::string> traces{"S11"}; // trace definitions, trace 1 first
    int points = 201;
    double ifbw = 1000;
    double startHz = 10e6;
    double stopHz = 6e9;
    double sweepTime = 0.02; // seconds; *OPC? after a triggered sweep waits this long
    std::string corrType = "NONE"; // reply to :SENS<n>:CORR:TYPE1?
    // S-parameters that deliver a full sweep; empty means every Sij of the instrument's ports.
    std::vector<std::string> measures;
    // How ":SENS<n>:SWE:POIN?" is answered: "answer" (the points), "zero" ("0"), "silent" (no reply).
    std::string probe = "answer";
    bool initCont = true;
};

struct VnaConfig
{
    std::string name = "generic-2port";
    bool siglent = false;
    std::string idn;               // empty: the dialect's default identity
    int ports = 2;                 // physical ports, 1..4
    bool portCountSet = false;     // false: SERV:PORT:COUN? answers `ports`
    std::string portCountReply;    // used when portCountSet; may be empty (an empty reply)
    std::string layout;            // :DISP:SPL? reply; empty: "D" + the channel digits
    int activeChannel = 1;
    std::string trigSource = "INT";
    std::string trigScope = "ALL";
    std::vector<ChannelConfig> channels{ChannelConfig{}};

    std::string identity() const;
    std::string portCountText() const;
    std::string layoutText() const;
    const ChannelConfig *channel(int number) const;
};

std::vector<std::string> presetNames();
// False with `err` set when there is no such preset.
bool presetConfig(const std::string &name, VnaConfig *out, std::string *err);
// A JSON object with the fields of VnaConfig (and "channels": [ChannelConfig...]);
// "preset" names a preset to start from; "dialect": "generic" | "siglent".
bool loadConfigJson(const std::string &path, VnaConfig *out, std::string *err);
bool parseConfigJson(const std::string &json, VnaConfig *out, std::string *err);
// A configuration that the bench can serve: ports 1..4, channels 1..16, unique, points >= 1 ...
bool checkConfig(const VnaConfig &cfg, std::string *err);

} // namespace sim
