#pragma once

#include "sim/core/errormodel.h"

#include <complex>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

using cplx = std::complex<double>;

class ModuleModel;

// What the program uploaded to one channel.
// method/ports as parsed from the METH command: "SOLT<n>" with its n ports,
// "ERES" and "THRU" with {receiving port, driving port}.
// Array keys are "<term>,<first>,<second>" with the first index the receiving
// port and the second the driving port ("ET,2,1": transmission tracking from
// port 1 into port 2; "EL,2,1": load match of port 2 while port 1 drives).
struct Calibration
{
    std::string method;
    std::vector<int> ports;
    std::map<std::string, std::vector<cplx>> arrays;
    bool saved = false;   // :CORR:COEF:SAVE seen after the arrays
    bool enabled = false; // :CORR:STAT 1
};

// The true error terms of one channel (smooth over frequency, fixed by seed and
// channel) and what the channel measures through them.
class ChannelPhysics
{
public:
    ChannelPhysics(unsigned seed, int channel, int vnaPorts);

    int ports() const { return nPorts; }

    // One sweep of S_ij (i receiving, j driving) at every axis point, for what the
    // module presents now. Raw data from the 12-term forward model; corrected with
    // `cal` when cal && cal->saved && cal->enabled (raw when the uploaded arrays
    // cannot be applied to this sweep: a missing array or one of another length).
    std::vector<cplx> measure(int i, int j, const std::vector<double> &axisHz,
                              const ModuleModel &module, const Calibration *cal) const;

    // The same for any network: `network(hz)` gives the S-matrix at the VNA ports.
    std::vector<cplx> measureNetwork(int i, int j, const std::vector<double> &axisHz,
                                     const std::function<SMatrix(double)> &network,
                                     const Calibration *cal) const;

    // Port terms; `from` is the driving port, `to` the receiving one.
    // el(from, to): load match of port `to` while `from` drives (array "EL,to,from");
    // et(from, to): transmission tracking from `from` into `to` (array "ET,to,from").
    cplx ed(int port, double hz) const;
    cplx es(int port, double hz) const;
    cplx er(int port, double hz) const;
    cplx el(int from, int to, double hz) const;
    cplx et(int from, int to, double hz) const;
    cplx ex(int from, int to, double hz) const; // always 0: nothing in the program solves isolation

    // What a thru normalisation from `from` into `to` finds with the module's
    // through between the two (the other ports released): the raw transmission
    // divided by the through's T21, i.e. the true ET divided by the mismatch
    // factor of that connection.
    std::vector<cplx> responseTracking(int from, int to, const std::vector<double> &axisHz,
                                       const ModuleModel &module) const;

    // Every term at one frequency.
    ErrorTerms terms(double hz) const;

    // What the VNA ports see when cabled port for port to the module.
    static SMatrix presentedNetwork(const ModuleModel &module, int vnaPorts, double hz);

private:
    // A term smooth over frequency: magnitude wandering inside [lo, hi], phase a
    // fixed offset minus an electrical delay.
    struct Smooth
    {
        double lo = 0, hi = 0, rate = 0, offset = 0; // magnitude: rate in rad per GHz
        double phase0 = 0, delayNs = 0;
        cplx at(double hz) const;
    };
    Smooth make(unsigned salt, int a, int b, double lo, double hi, double delayLo,
                double delayHi) const;
    bool validPort(int p) const { return p >= 1 && p <= nPorts; }

    unsigned seed;
    int channel;
    int nPorts;
    std::vector<Smooth> edT, esT, erT;       // [port]
    std::vector<Smooth> elT, etT;            // [from * (nPorts + 1) + to]
};

} // namespace sim
