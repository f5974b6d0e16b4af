#pragma once
// The recordings sidebar's list model, and the focus ring the window draws
// over a widget whose style shows none. The model tells its view only the
// rows that changed: the rows around them stay, and so does the keyboard's
// place on one of them.

#include <QAbstractListModel>
#include <QIcon>
#include <QWidget>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BrindlecoveDirect/Window/WindowPresenter.h"

namespace bc::window {

class SidebarModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Replaces the rows: the ones between the unchanged head and tail are
    // removed and inserted; true when anything changed.
    bool setRows(std::vector<SidebarRow> rows);
    const std::vector<SidebarRow>& rows() const { return rows_; }
    // The row of a session file, or of a row equal to `row`; -1 for none.
    int rowOf(const std::filesystem::path& file) const;
    int rowOf(const SidebarRow& row) const;

    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QIcon icon(const std::string& symbol) const;

    std::vector<SidebarRow> rows_;
    mutable std::map<std::string, QIcon> icons_;
};

// A ring in the accent colour over a widget, ignoring clicks: the drop
// highlight, and the keyboard focus mark of a widget whose style shows none
// (a list whose selected row looks alike either way).
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget* parent, int width = 2, qreal inset = 1, qreal radius = 4);
    // Covers `target` and shows while it has the keyboard.
    void follow(QWidget* target);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int width_;
    qreal inset_;
    qreal radius_;
};

}  // namespace bc::window
