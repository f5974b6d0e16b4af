/*
 * Holds one export's observable state and announces changes to it. Each observed setter compares
 * first, stores the value, then emits changed with its field, so a repeated value stays silent and
 * a slot that reads the job back already sees the new one. The file accesses follow the same
 * pattern through beginAccess and endAccess, while setDestination changes paths without emitting.
 */
#include "Processing/ExportQueue/ExportJob.h"

#include <array>
#include <utility>

#include "Processing/Media/MediaTypes.h"

namespace bc {

namespace {
// Indexed by the numeric value of State, so the order must match the enum's: completed is 6 and
// gives "completed". A new state needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 9> kStateNames = {"queued",    "preparing", "processing",
                                                         "polishing", "writing",   "canceling",
                                                         "completed", "canceled",  "failed"};
}  // namespace

bool ExportJob::isFinished(State state) {
    return state == State::completed || state == State::canceled || state == State::failed;
}

std::string_view ExportJob::rawValue(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// The inverse of rawValue: the index of an exact, case-sensitive match becomes the state, and
// other text, the empty string included, gives nullopt.
std::optional<ExportJob::State> ExportJob::stateFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == text) return static_cast<State>(i);
    return std::nullopt;
}

// accessURL_ may fall back on request_.destination, which works because request_ is declared, and
// so initialized, before it.
ExportJob::ExportJob(ExportRequest request, std::shared_ptr<PreparedMedia> prepared,
                     std::optional<std::filesystem::path> accessURL)
    : id_(QUuid::createUuid()),
      request_(std::move(request)),
      accessURL_(accessURL ? std::move(*accessURL) : request_.destination),
      prepared_(std::move(prepared)) {
    beginAccess();
}

ExportJob::~ExportJob() = default;

void ExportJob::setDestination(std::filesystem::path destination) {
    // Must run before the request is updated, as the comparison needs the old destination. With
    // access to "/out/a.wav" itself, a move to "/new/b.wav" gives "/new/b.wav"; with access to
    // "/out" it gives "/new".
    accessURL_ = accessURL_ == request_.destination ? destination : destination.parent_path();
    request_.destination = std::move(destination);
}

void ExportJob::beginAccess() {
    // A second call while accesses are held changes nothing; after setDestination, the new path is
    // opened only once endAccess has emptied the list.
    if (!access_.empty()) return;
    access_.push_back(std::make_unique<FileAccess>(request_.source));
    access_.push_back(std::make_unique<FileAccess>(accessURL_));
    emit changed(Field::access);
}

void ExportJob::endAccess() {
    if (access_.empty()) return;
    access_.clear();
    emit changed(Field::access);
}

void ExportJob::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    emit changed(Field::state);
}

void ExportJob::setFraction(double fraction) {
    if (fraction_ == fraction) return;
    fraction_ = fraction;
    emit changed(Field::fraction);
}

void ExportJob::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit changed(Field::error);
}

void ExportJob::setStarted(std::optional<Date> date) {
    if (started_ == date) return;
    started_ = date;
    emit changed(Field::started);
}

void ExportJob::setFinished(std::optional<Date> date) {
    if (finished_ == date) return;
    finished_ = date;
    emit changed(Field::finished);
}

void ExportJob::setEnhanceStarted(std::optional<Date> date) {
    if (enhanceStarted_ == date) return;
    enhanceStarted_ = date;
    emit changed(Field::enhanceStarted);
}

void ExportJob::setPolishStarted(std::optional<Date> date) {
    if (polishStarted_ == date) return;
    polishStarted_ = date;
    emit changed(Field::polishStarted);
}

void ExportJob::setWriteStarted(std::optional<Date> date) {
    if (writeStarted_ == date) return;
    writeStarted_ = date;
    emit changed(Field::writeStarted);
}

void ExportJob::setKeptPeakDB(std::optional<double> peak) {
    if (keptPeakDB_ == peak) return;
    keptPeakDB_ = peak;
    emit changed(Field::keptPeak);
}

void ExportJob::setWritten(std::optional<LoudnessFigures> figures) {
    if (written_ == figures) return;
    written_ = figures;
    emit changed(Field::written);
}

void ExportJob::setPrepared(std::shared_ptr<PreparedMedia> prepared) {
    // Compares the pointers, not the media behind them; setting null gives up this job's share of
    // it.
    if (prepared_ == prepared) return;
    prepared_ = std::move(prepared);
    emit changed(Field::prepared);
}

}  // namespace bc
