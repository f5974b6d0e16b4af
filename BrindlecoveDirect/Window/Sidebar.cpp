#include "BrindlecoveDirect/Window/Sidebar.h"

#include <QFont>
#include <QPainter>
#include <QPalette>

#include <algorithm>

#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"

namespace bc::window {

namespace {

bool sameRow(const SidebarRow& a, const SidebarRow& b) {
    return a.kind == b.kind && a.text == b.text && a.file == b.file && a.recent == b.recent && a.symbol == b.symbol;
}

}  // namespace

bool SidebarModel::setRows(std::vector<SidebarRow> rows) {
    const std::size_t before = rows_.size(), after = rows.size(), shorter = std::min(before, after);
    std::size_t head = 0;
    while (head < shorter && sameRow(rows_[head], rows[head])) ++head;
    if (head == before && head == after) return false;
    std::size_t tail = 0;
    while (tail < shorter - head && sameRow(rows_[before - 1 - tail], rows[after - 1 - tail])) ++tail;
    // Between the rows that stayed, the old rows go and the new ones come.
    const int first = static_cast<int>(head);
    const int removed = static_cast<int>(before - head - tail), inserted = static_cast<int>(after - head - tail);
    if (removed > 0) {
        beginRemoveRows({}, first, first + removed - 1);
        rows_.erase(rows_.begin() + first, rows_.begin() + first + removed);
        endRemoveRows();
    }
    if (inserted > 0) {
        beginInsertRows({}, first, first + inserted - 1);
        rows_.insert(rows_.begin() + first, rows.begin() + first, rows.begin() + first + inserted);
        endInsertRows();
    }
    return true;
}

int SidebarModel::rowOf(const SidebarRow& row) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (sameRow(rows_[i], row)) return static_cast<int>(i);
    return -1;
}

int SidebarModel::rowOf(const std::filesystem::path& file) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == SidebarRow::Kind::file && rows_[i].file == file) return static_cast<int>(i);
    return -1;
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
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
    if (rows_[static_cast<std::size_t>(index.row())].kind == SidebarRow::Kind::header) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QIcon SidebarModel::icon(const std::string& symbol) const {
    auto found = icons_.find(symbol);
    if (found == icons_.end()) found = icons_.emplace(symbol, toolkit::symbolIcon(symbol)).first;
    return found->second;
}

FocusRing::FocusRing(QWidget* parent, int width, qreal inset, qreal radius)
    : QWidget(parent), width_(width), inset_(inset), radius_(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void FocusRing::follow(QWidget* target) {
    setGeometry(target->rect());
    setVisible(target->hasFocus());
    raise();
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), width_));
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), radius_, radius_);
}

}  // namespace bc::window
