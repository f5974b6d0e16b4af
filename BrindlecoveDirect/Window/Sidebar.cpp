/*
 * Keeps a flat list of rows for a Qt item view: when there are files, a "Recordings" header at row
 * 0 and the files from row 1, then the rows handed to setRecents. Updates find the rows that stay
 * at both ends and announce only the span between them, so a view keeps its state for the rest.
 * The file count and a path-to-row lookup must change together with the rows, since the start of
 * the later rows and the file lookups are worked out from them. A separate overlay widget draws a
 * rounded outline over a widget that has the focus.
 */
#include "BrindlecoveDirect/Window/Sidebar.h"

#include <QFont>
#include <QPainter>
#include <QPalette>

#include <algorithm>

#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"

namespace bc::window {

namespace {

// Paths by their bytes: a path's own comparison walks its components.
bool sameRow(const SidebarRow& a, const SidebarRow& b) {
    // The symbol counts as part of a row, so a row whose icon alone changed is treated as a
    // different row.
    return a.kind == b.kind && a.text == b.text && a.file.native() == b.file.native() && a.recent == b.recent &&
           a.symbol == b.symbol;
}

}  // namespace

// Swaps `count` rows from `first` for `rows` with at most one removal and one insertion, and
// returns false if nothing differed. It leaves files_ and fileRows_ alone, so the span must lie
// after the file rows.
bool SidebarModel::replace(std::size_t first, std::size_t count, std::vector<SidebarRow> rows) {
    const std::size_t before = count, after = rows.size(), shorter = std::min(before, after);
    std::size_t head = 0;
    while (head < shorter && sameRow(rows_[first + head], rows[head])) ++head;
    if (head == before && head == after) return false;
    // The tail may only use what the head left over, or one row would be counted twice. Going from
    // A, A to A gives head 1 and tail 0, so one row is removed at first + 1.
    std::size_t tail = 0;
    while (tail < shorter - head && sameRow(rows_[first + before - 1 - tail], rows[after - 1 - tail])) ++tail;
    // Between the rows that stayed, the old rows go and the new ones come.
    const int at = static_cast<int>(first + head);
    const int removed = static_cast<int>(before - head - tail), inserted = static_cast<int>(after - head - tail);
    if (removed > 0) {
        // Qt wants the begin call before the rows change, and its last row is inclusive, hence the
        // - 1.
        beginRemoveRows({}, at, at + removed - 1);
        rows_.erase(rows_.begin() + at, rows_.begin() + at + removed);
        endRemoveRows();
    }
    if (inserted > 0) {
        beginInsertRows({}, at, at + inserted - 1);
        rows_.insert(rows_.begin() + at, std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(head)),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(head) + inserted));
        endInsertRows();
    }
    return true;
}

// Only the sizes are compared: the first files_ entries must already be the listed ones, in the
// same order. A changed or shortened list has to go through setFiles.
bool SidebarModel::appendFiles(const std::vector<std::filesystem::path>& files, const KnownVideos& known) {
    if (files.size() <= files_) return false;
    std::vector<SidebarRow> added;
    added.reserve(files.size() - files_ + 1);
    if (files_ == 0) added.push_back({SidebarRow::Kind::header, "Recordings", "", {}, 0});
    for (std::size_t i = files_; i < files.size(); ++i) added.push_back(fileRow(files[i], known));
    // With three files listed, the header is row 0 and the files are rows 1 to 3, so new ones go
    // in at row 4, ahead of the later rows.
    const int at = files_ == 0 ? 0 : static_cast<int>(1 + files_);
    beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
    rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    // The lookup and the count are updated before endInsertRows, because views react to that call
    // and may query the model at once.
    for (std::size_t i = files_; i < files.size(); ++i) fileRows_.emplace(files[i].native(), static_cast<int>(1 + i));
    files_ = files.size();
    endInsertRows();
    return true;
}

// Accepts any new list and returns whether rows changed. Files that stay keep their existing row,
// symbol included; updateSymbol is what refreshes those.
bool SidebarModel::setFiles(const std::vector<std::filesystem::path>& files, const KnownVideos& known) {
    if (files_ == 0) return appendFiles(files, known);
    if (files.empty()) {
        // The last row is files_ and not files_ - 1, because the header goes along with the files.
        beginRemoveRows({}, 0, static_cast<int>(files_));
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(1 + files_));
        files_ = 0;
        fileRows_.clear();
        endRemoveRows();
        return true;
    }
    // Only the files between the unchanged head and tail get new rows (a
    // removal from a long session is a comparison of bytes, not a rebuild).
    const std::size_t shorter = std::min(files_, files.size());
    std::size_t head = 0;
    while (head < shorter && rows_[1 + head].file.native() == files[head].native()) ++head;
    if (head == files_ && head == files.size()) return false;
    // The last file sits at row files_, as the header shifts files by one. Going from a, b, c to
    // a, c gives head 1 and tail 1, so only row 2 is removed and nothing is inserted.
    std::size_t tail = 0;
    while (tail < shorter - head && rows_[files_ - tail].file.native() == files[files.size() - 1 - tail].native()) ++tail;
    const int at = static_cast<int>(1 + head);
    const int removed = static_cast<int>(files_ - head - tail), inserted = static_cast<int>(files.size() - head - tail);
    if (removed > 0) {
        beginRemoveRows({}, at, at + removed - 1);
        rows_.erase(rows_.begin() + at, rows_.begin() + at + removed);
        files_ -= static_cast<std::size_t>(removed);
        // Files behind the gap have moved up, so their stored rows are rebuilt before views hear
        // of the removal.
        indexFiles();
        endRemoveRows();
    }
    if (inserted > 0) {
        std::vector<SidebarRow> added;
        added.reserve(static_cast<std::size_t>(inserted));
        for (std::size_t i = head; i < head + static_cast<std::size_t>(inserted); ++i) added.push_back(fileRow(files[i], known));
        beginInsertRows({}, at, at + inserted - 1);
        rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        files_ += static_cast<std::size_t>(inserted);
        indexFiles();
        endInsertRows();
    }
    return true;
}

bool SidebarModel::setRecents(std::vector<SidebarRow> rows) {
    // The later rows start at 0 when there are no files, since the header is then absent too.
    const std::size_t first = files_ == 0 ? 0 : 1 + files_;
    return replace(first, rows_.size() - first, std::move(rows));
}

void SidebarModel::updateSymbol(const std::filesystem::path& file, const KnownVideos& known) {
    const int row = rowOf(file);
    if (row < 0) return;
    std::string symbol = fileRow(file, known).symbol;
    SidebarRow& listed = rows_[static_cast<std::size_t>(row)];
    if (listed.symbol == symbol) return;
    listed.symbol = std::move(symbol);
    // Naming just the decoration role tells views that the text and the other roles are unchanged.
    emit dataChanged(index(row), index(row), {Qt::DecorationRole});
}

void SidebarModel::indexFiles() {
    fileRows_.clear();
    fileRows_.reserve(files_);
    for (std::size_t i = 0; i < files_; ++i) fileRows_.emplace(rows_[1 + i].file.native(), static_cast<int>(1 + i));
}

// Finds a row by content, or gives -1. A file is looked up by path and must then match in full, so
// a copy taken before its symbol changed is no longer found.
int SidebarModel::rowOf(const SidebarRow& row) const {
    if (row.kind == SidebarRow::Kind::file) {
        const int found = rowOf(row.file);
        return found >= 0 && sameRow(rows_[static_cast<std::size_t>(found)], row) ? found : -1;
    }
    // Headers and recent entries: the first row and those after the files.
    if (!rows_.empty() && sameRow(rows_[0], row)) return 0;
    for (std::size_t i = files_ == 0 ? 0 : 1 + files_; i < rows_.size(); ++i)
        if (sameRow(rows_[i], row)) return static_cast<int>(i);
    return -1;
}

int SidebarModel::rowOf(const std::filesystem::path& file) const {
    const auto found = fileRows_.find(file.native());
    return found == fileRows_.end() ? -1 : found->second;
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    // A valid parent has no children, which is what makes this a flat list to Qt.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const SidebarRow& row = rows_[static_cast<std::size_t>(index.row())];
    const QString text = toolkit::oneLine(toolkit::qtText(row.text));
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return text;
    case Qt::ToolTipRole:
        return row.kind == SidebarRow::Kind::header ? QVariant() : QVariant(toolkit::plainToolTip(text));
    case Qt::DecorationRole:
        return row.symbol.empty() ? QVariant() : QVariant(icon(row.symbol));
    case Qt::FontRole:
        if (row.kind == SidebarRow::Kind::header) {
            QFont font;
            font.setWeight(QFont::DemiBold);
            font.setPointSizeF(font.pointSizeF() * 0.85);
            return font;
        }
        return {};
    case Qt::ForegroundRole:
        if (row.kind == SidebarRow::Kind::header) return QPalette().color(QPalette::PlaceholderText);
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Headers stay enabled but can't be selected.
    if (rows_[static_cast<std::size_t>(index.row())].kind == SidebarRow::Kind::header) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QIcon SidebarModel::icon(const std::string& symbol) const {
    auto found = icons_.find(symbol);
    // Each symbol's icon is built on first use and then reused, as views ask for decorations on
    // every repaint.
    if (found == icons_.end()) found = icons_.emplace(symbol, toolkit::symbolIcon(symbol)).first;
    return found->second;
}

FocusRing::FocusRing(QWidget* parent, int width, qreal inset, qreal radius)
    : QWidget(parent), width_(width), inset_(inset), radius_(radius) {
    // The ring lies on top of its target, so clicks have to pass through it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void FocusRing::follow(QWidget* target) {
    // The rectangle is in the target's own coordinates, so the ring covers it properly as the
    // target's child. Nothing is remembered here: call this again whenever the target's size or
    // focus changes.
    setGeometry(target->rect());
    setVisible(target->hasFocus());
    raise();
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), width_));
    // The pen is centred on the outline, so half its width falls outside. A width of 2 needs an
    // inset of at least 1 to avoid being clipped at the edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), radius_, radius_);
}

}  // namespace bc::window
