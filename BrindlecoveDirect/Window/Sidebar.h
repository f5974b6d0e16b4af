#pragma once
// The recordings sidebar's list model, and the focus ring the window draws
// over a widget whose style shows none. The model tells its view only the
// rows that changed: the rows around them stay, and so does the keyboard's
// place on one of them. A session of 100,000 recordings grows by insertions
// at its end, never a rebuild.

#include <QAbstractListModel>
#include <QIcon>
#include <QWidget>

#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "BrindlecoveDirect/Window/WindowPresenter.h"

namespace bc::window {

class SidebarModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // The "Recordings" section: its header and a row per file; the rows
    // between the unchanged head and tail are removed and inserted. True
    // when anything changed.
    bool setFiles(const std::vector<std::filesystem::path>& files, const KnownVideos& known);
    // The same when the listed files are still the first of `files` (only
    // additions came since): the rest is inserted at the section's end, the
    // work of each new row O(1) and nothing else looked at.
    bool appendFiles(const std::vector<std::filesystem::path>& files, const KnownVideos& known);
    // The rows under the recordings (recentRows); true when they changed.
    bool setRecents(std::vector<SidebarRow> rows);
    // The listed file's symbol, as `known` now says.
    void updateSymbol(const std::filesystem::path& file, const KnownVideos& known);

    const std::vector<SidebarRow>& rows() const { return rows_; }
    std::size_t fileCount() const { return files_; }
    // The row of a listed file, or of a row equal to `row`; -1 for none.
    int rowOf(const std::filesystem::path& file) const;
    int rowOf(const SidebarRow& row) const;

    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QIcon icon(const std::string& symbol) const;
    // Replaces rows [first, first + count) with `rows`, keeping their equal
    // head and tail; true when anything changed.
    bool replace(std::size_t first, std::size_t count, std::vector<SidebarRow> rows);
    void indexFiles();

    std::vector<SidebarRow> rows_;
    std::size_t files_ = 0;  // file rows, after the header at row 0
    std::unordered_map<std::string, int> fileRows_;  // a file's bytes → its row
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
