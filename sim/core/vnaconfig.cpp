/*
 * Builds the settings of a simulated instrument from built-in presets or from JSON, and checks
 * them against fixed limits. A preset starts from the struct defaults and changes a few fields.
 * JSON fields are then laid over the defaults or a named preset in a local copy, which reaches the
 * caller after checkConfig() accepts it, so refused input leaves the caller's object as it was.
 * The text methods derive replies from the stored fields unless an explicit one was set.
 */
#include "sim/core/vnaconfig.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace sim {

namespace {

const char *const kGenericIdn = "Kestrel Bench Instruments,KVN-4420,SIM0001,1.0.3";
const char *const kSiglentIdn = "Siglent,NVX-2040,SIM0002,2.1.0";

// Fields not passed here keep the ChannelConfig defaults, such as 201 points from 10 MHz to 6 GHz.
ChannelConfig channel(int number, std::vector<std::string> traces)
{
    ChannelConfig c;
    c.number = number;
    c.traces = std::move(traces);
    return c;
}

VnaConfig generic2Port()
{
    VnaConfig v;
    v.channels = {channel(1, {"S11", "S21"})};
    return v;
}

VnaConfig generic4Port()
{
    VnaConfig v;
    v.ports = 4;
    v.channels = {channel(1, {"S11", "S21", "S31", "S41"})};
    return v;
}

// Channel 2 differs from channel 1 in its trace and all its sweep settings, for example 101 points
// against 201, so their data cannot be confused.
VnaConfig generic2Ch()
{
    VnaConfig v;
    ChannelConfig second = channel(2, {"S22"});
    second.points = 101;
    second.ifbw = 100;
    second.startHz = 1e9;
    second.stopHz = 3e9;
    second.sweepTime = 0.05;
    v.channels = {channel(1, {"S11", "S21"}), second};
    return v;
}

VnaConfig generic1Port()
{
    VnaConfig v;
    v.ports = 1;
    v.channels = {channel(1, {"S11"})};
    return v;
}

// Has a single S11 trace but, unlike generic1Port(), keeps the default of two ports.
VnaConfig genericCorrType()
{
    VnaConfig v;
    ChannelConfig c = channel(1, {"S11"});
    c.corrType = "SOLT2,1,2";
    v.channels = {c};
    return v;
}

// With portCountSet true the empty reply is used as it stands; otherwise portCountText() would
// answer "4". S51 lies beyond the four ports, and checkConfig() accepts it because it does not
// compare trace names with the port count.
VnaConfig genericNoPortCount()
{
    VnaConfig v;
    v.ports = 4;
    v.portCountSet = true;
    v.portCountReply = "";
    v.channels = {channel(1, {"S11", "S21", "S51"})};
    return v;
}

VnaConfig siglentBase()
{
    VnaConfig v;
    v.siglent = true;
    return v;
}

VnaConfig siglent1Port()
{
    VnaConfig v = siglentBase();
    v.channels = {channel(1, {"S11"})};
    return v;
}

VnaConfig siglent2Port()
{
    VnaConfig v = siglentBase();
    v.channels = {channel(1, {"S11", "S21", "S12", "S22"})};
    return v;
}

// The measures list limits full sweeps to S21, whereas an empty list would allow every S-parameter
// of the ports.
VnaConfig siglent2PortS21Only()
{
    VnaConfig v = siglentBase();
    ChannelConfig c = channel(1, {"S21"});
    c.measures = {"S21"};
    v.channels = {c};
    return v;
}

VnaConfig siglent2Ch()
{
    VnaConfig v = siglentBase();
    ChannelConfig second = channel(2, {"S21"});
    second.points = 101;
    second.startHz = 1e9;
    second.stopHz = 3e9;
    v.channels = {channel(1, {"S11", "S21", "S12", "S22"}), second};
    return v;
}

// Channel 1 exists but gives no reply to the points query, while channel 2 answers and is the
// active one. A client that stops looking at the first silent channel would miss it.
VnaConfig siglentProbeGap()
{
    VnaConfig v = siglentBase();
    ChannelConfig first = channel(1, {"S11"});
    first.probe = "silent";
    v.channels = {first, channel(2, {"S11", "S21", "S12", "S22"})};
    v.activeChannel = 2;
    return v;
}

// Built once, on first use. The table holds functions rather than configurations, so a lookup gets
// a fresh object, and the map keeps the names in sorted order for presetNames().
const std::map<std::string, std::function<VnaConfig()>> &presets()
{
    static const std::map<std::string, std::function<VnaConfig()>> table = {
        {"generic-2port", generic2Port},
        {"generic-4port", generic4Port},
        {"generic-2ch", generic2Ch},
        {"generic-1port", generic1Port},
        {"generic-noportcount", genericNoPortCount},
        {"generic-corrtype", genericCorrType},
        {"siglent-1port", siglent1Port},
        {"siglent-2port", siglent2Port},
        {"siglent-2port-s21only", siglent2PortS21Only},
        {"siglent-2ch", siglent2Ch},
        {"siglent-probe-gap", siglentProbeGap},
    };
    return table;
}

// A value that is not an array gives an empty list, and an element that is not a string gives an
// empty string. So "traces": "S11" without brackets ends up as no traces, which checkConfig()
// refuses.
std::vector<std::string> stringList(const QJsonValue &v)
{
    std::vector<std::string> out;
    for (const QJsonValue &e : v.toArray())
        out.push_back(e.toString().toStdString());
    return out;
}

// The values already in c act as defaults: a missing field, or one of the wrong JSON type, leaves
// them unchanged. For example, "points": "401" is a string, so points stays 201. Misspelled names
// would vanish the same way, which is why unknown keys are refused first.
bool readChannel(const QJsonObject &o, ChannelConfig *c, std::string *err)
{
    static const std::set<QString> known = {"number", "traces", "points", "ifbw", "startHz",
                                            "stopHz", "sweepTime", "corrType", "measures",
                                            "probe", "initCont"};
    for (const QString &k : o.keys()) {
        if (!known.count(k)) {
            *err = "unknown channel field \"" + k.toStdString() + "\"";
            return false;
        }
    }
    c->number = o.value("number").toInt(c->number);
    if (o.contains("traces"))
        c->traces = stringList(o.value("traces"));
    c->points = o.value("points").toInt(c->points);
    c->ifbw = o.value("ifbw").toDouble(c->ifbw);
    c->startHz = o.value("startHz").toDouble(c->startHz);
    c->stopHz = o.value("stopHz").toDouble(c->stopHz);
    c->sweepTime = o.value("sweepTime").toDouble(c->sweepTime);
    c->corrType = o.value("corrType").toString(QString::fromStdString(c->corrType)).toStdString();
    // The contains() test matters because stringList() returns an empty list for a missing field
    // and would wipe the existing one.
    if (o.contains("measures"))
        c->measures = stringList(o.value("measures"));
    c->probe = o.value("probe").toString(QString::fromStdString(c->probe)).toStdString();
    c->initCont = o.value("initCont").toBool(c->initCont);
    return true;
}

} // namespace

std::string VnaConfig::identity() const
{
    if (!idn.empty())
        return idn;
    return siglent ? kSiglentIdn : kGenericIdn;
}

// A separate flag is needed because an empty reply is a valid setting and cannot also mean "not
// set".
std::string VnaConfig::portCountText() const
{
    return portCountSet ? portCountReply : std::to_string(ports);
}

// Channels 1 and 2 give "D12". The numbers are joined without a separator, so channels 1 and 10
// give "D110".
std::string VnaConfig::layoutText() const
{
    if (!layout.empty())
        return layout;
    std::string s = "D";
    for (const ChannelConfig &c : channels)
        s += std::to_string(c.number);
    return s;
}

// The pointer refers into the channels vector and is valid until that vector changes. Null means
// that no channel has this number.
const ChannelConfig *VnaConfig::channel(int number) const
{
    for (const ChannelConfig &c : channels)
        if (c.number == number)
            return &c;
    return nullptr;
}

std::vector<std::string> presetNames()
{
    std::vector<std::string> names;
    for (const auto &p : presets())
        names.push_back(p.first);
    return names;
}

bool presetConfig(const std::string &name, VnaConfig *out, std::string *err)
{
    auto it = presets().find(name);
    if (it == presets().end()) {
        *err = "unknown preset \"" + name + "\"";
        return false;
    }
    *out = it->second();
    // The preset functions leave the name at its default, "generic-2port", so the requested one is
    // filled in here.
    out->name = name;
    return true;
}

bool parseConfigJson(const std::string &json, VnaConfig *out, std::string *err)
{
    QJsonParseError perr;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &perr);
    // A syntax error gives a null document; a top-level array parses but is refused as well.
    if (doc.isNull() || !doc.isObject()) {
        *err = "not a JSON object: " + perr.errorString().toStdString();
        return false;
    }
    const QJsonObject o = doc.object();
    static const std::set<QString> known = {"preset", "name", "dialect", "idn", "ports",
                                            "portCount", "layout", "activeChannel",
                                            "trigSource", "trigScope", "channels"};
    for (const QString &k : o.keys()) {
        if (!known.count(k)) {
            *err = "unknown field \"" + k.toStdString() + "\"";
            return false;
        }
    }
    // The preset is applied first wherever its key stands in the text, so the other fields
    // override it.
    VnaConfig v;
    if (o.contains("preset") && !presetConfig(o.value("preset").toString().toStdString(), &v, err))
        return false;
    // An explicit name wins, then the preset's. With neither, "config" replaces the struct
    // default, which would wrongly suggest a preset.
    if (o.contains("name"))
        v.name = o.value("name").toString().toStdString();
    else if (!o.contains("preset"))
        v.name = "config";
    if (o.contains("dialect")) {
        const QString d = o.value("dialect").toString();
        if (d != "generic" && d != "siglent") {
            *err = "dialect must be generic or siglent";
            return false;
        }
        v.siglent = d == "siglent";
    }
    if (o.contains("idn"))
        v.idn = o.value("idn").toString().toStdString();
    v.ports = o.value("ports").toInt(v.ports);
    if (o.contains("portCount")) {
        v.portCountSet = true;
        const QJsonValue pc = o.value("portCount");
        // The number 3 becomes "3", while a string is taken literally, including an empty one.
        v.portCountReply = pc.isDouble() ? std::to_string(pc.toInt()) : pc.toString().toStdString();
    }
    if (o.contains("layout"))
        v.layout = o.value("layout").toString().toStdString();
    v.activeChannel = o.value("activeChannel").toInt(v.activeChannel);
    v.trigSource = o.value("trigSource").toString(QString::fromStdString(v.trigSource)).toStdString();
    v.trigScope = o.value("trigScope").toString(QString::fromStdString(v.trigScope)).toStdString();
    if (o.contains("channels")) {
        // A channel list replaces the preset's channels completely; nothing is merged. An empty
        // list is caught later as "no channel".
        v.channels.clear();
        for (const QJsonValue &cv : o.value("channels").toArray()) {
            ChannelConfig c;
            // The default number is the position in the list, so a third entry without one becomes
            // channel 3. It ignores numbers given earlier: {"number": 2} followed by {} yields 2
            // twice, which checkConfig() refuses.
            c.number = static_cast<int>(v.channels.size()) + 1;
            if (!cv.isObject() || !readChannel(cv.toObject(), &c, err)) {
                // readChannel() leaves its own message for an unknown field, and that more exact
                // text must not be overwritten.
                if (err->empty())
                    *err = "a channel is not an object";
                return false;
            }
            v.channels.push_back(c);
        }
    }
    if (!checkConfig(v, err))
        return false;
    *out = v;
    return true;
}

bool loadConfigJson(const std::string &path, VnaConfig *out, std::string *err)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        *err = "cannot read " + path;
        return false;
    }
    return parseConfigJson(f.readAll().toStdString(), out, err);
}

bool checkConfig(const VnaConfig &cfg, std::string *err)
{
    if (cfg.ports < 1 || cfg.ports > 4) {
        *err = "ports must be 1 to 4";
        return false;
    }
    if (cfg.channels.empty()) {
        *err = "no channel";
        return false;
    }
    // From here on, looking up the active channel in an accepted configuration cannot return null.
    if (!cfg.channel(cfg.activeChannel)) {
        *err = "the active channel is not configured";
        return false;
    }
    std::set<int> seen;
    for (const ChannelConfig &c : cfg.channels) {
        const std::string which = "channel " + std::to_string(c.number) + ": ";
        // The insertion runs last and reports false when the number was already seen, so one
        // condition covers both range and duplicates.
        if (c.number < 1 || c.number > 16 || !seen.insert(c.number).second) {
            *err = which + "numbers must be unique, 1 to 16";
            return false;
        }
        if (c.points < 1 || c.points > 100001) {
            *err = which + "points must be 1 to 100001";
            return false;
        }
        // Written as negated comparisons so that NaN, for which every ordering test is false, is
        // refused too. Equal start and stop frequencies are allowed.
        if (!(c.startHz > 0) || !(c.stopHz >= c.startHz)) {
            *err = which + "needs 0 < start <= stop";
            return false;
        }
        if (c.traces.empty() || c.traces.size() > 16) {
            *err = which + "needs 1 to 16 traces";
            return false;
        }
        if (c.probe != "answer" && c.probe != "zero" && c.probe != "silent") {
            *err = which + "probe must be answer, zero or silent";
            return false;
        }
        // Zero is valid and means no wait; the negated form again catches NaN.
        if (!(c.sweepTime >= 0)) {
            *err = which + "sweep time must not be negative";
            return false;
        }
    }
    return true;
}

} // namespace sim
