#pragma once

#include <QString>

// How one calibration run ended, as its caller must tell it apart: everything asked for done,
// done in part (a port or the whole channel skipped), or not done (failed or stopped).
enum class Completion { Done, Partial, Failed };

// The worse of two outcomes: a run over several items is only as good as its worst one.
Completion worseOf(Completion a, Completion b);

// Follows one worker's error and finished signals. A run that ends well after an error
// signal skipped something (a port, or the channel's frozen data); one that calibrated fewer
// ports than the job named left the others out.
class CompletionWatch
{
public:
    // `ports` as the job carries it: every part names a port that was asked for.
    explicit CompletionWatch(const QString &ports);

    void noteError();
    void noteFinished(bool ok, const QString &message);
    // Failed until finished arrived.
    Completion completion() const;

private:
    int portsAsked = 0;
    int errors = 0;
    bool finished = false;
    bool ok = false;
    QString message;
};
