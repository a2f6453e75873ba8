/*
 * helmdesk_list.h - the right pane's list views: CHelmdeskList, one widget
 * per pane holding a table model over its row objects (CListItem) and the
 * view of its style (a QListView for icons and list, a QTreeView for
 * details, sharing model and selection). The base does what every pane
 * does: view styles, the status line, sorting, label editing, keyboard and
 * mouse, and the loop that works through the selected rows.
 *
 * Column texts come from the row's GetDispInfo through the model's data(),
 * so only the rows a view shows are asked.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_HELMDESK_LIST_H
#define MERVANE_ADMIN_HELMDESK_HELMDESK_LIST_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QAbstractTableModel>
#include <QWidget>

#include "admin/helmdesk/model/messages.h"

class CHelmdeskList;
class CServerItem;
class QListView;
class QMenu;
class QStackedLayout;
class QTreeView;
struct ServerHandle;

class CListItem {
  public:
    CListItem(CHelmdeskList* owner, std::string name, int image, const char* tag)
        : owner(owner), name(std::move(name)), image(image), tag(tag) {}
    virtual ~CListItem() = default;
    CListItem(const CListItem&) = delete;
    CListItem& operator=(const CListItem&) = delete;

    virtual void OnProperties() {}
    virtual void OnSelectionChanged(int /*row*/, bool /*selected*/) {}
    virtual bool Delete() { return false; }
    virtual bool CanRename() { return false; }
    // The text of a column; column 0 is the name.
    virtual QString GetDispInfo(int column);
    virtual int Compare(CListItem& /*other*/, int /*column*/) { return 0; }
    virtual bool CanEditLabel() { return false; }
    // text null: the edit was cancelled. True keeps the text as the label.
    virtual bool OnEndLabelEdit(const QString* /*text*/) { return false; }

    CHelmdeskList* owner;
    std::string name;
    int image;
    std::string tag;
};

class CListModel : public QAbstractTableModel {
  public:
    explicit CListModel(CHelmdeskList* pane) : pane_(pane) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    std::vector<std::unique_ptr<CListItem>> rows;
    std::vector<std::pair<QString, int>> columns; // header, width
    int iconStyle = 3;

  private:
    friend class CHelmdeskList;
    CHelmdeskList* pane_;
};

class CHelmdeskList : public QWidget {
  public:
    CHelmdeskList(QWidget* parent, const char* className, bool listCommands);
    ~CHelmdeskList() override;

    // Filled by the tree: the server node, the domain ("" for services).
    virtual void Fill(CServerItem* server, const std::string& domain);
    virtual void Refresh() {}
    // A command of the pane: true when it is the pane's; enabled says
    // whether it may run now.
    virtual bool HandlesCommand(unsigned id, bool& enabled);
    virtual void OnCommand(unsigned id);
    virtual QMenu* GetContextMenu(int /*row*/) { return nullptr; }
    // -1: the remembered style.
    virtual void SetViewStyle(int style);
    int GetViewStyle() const { return style_; }
    // The pane's tool bar buttons.
    virtual std::vector<unsigned> PaneButtons() const { return {}; }

    void SetStatusText(const QString& text);
    const QString& statusText() const { return status_; }
    // Exchanges the status text with the frame's when the pane (de)activates.
    void Activate(bool active);

    CListModel* model() const { return model_; }
    CListItem* item(int row) const;
    int RowCount() const { return static_cast<int>(model_->rows.size()); }
    std::vector<int> SelectedRows() const;
    void SetSelected(int row, bool selected);
    void ClearSelection();
    // Appends a row and answers its index.
    int AppendRow(std::unique_ptr<CListItem> row);
    void RemoveRow(int row);
    // Replaces every row in one reset.
    void ResetRows(std::vector<std::unique_ptr<CListItem>> rows);
    void RowChanged(int row);
    void StartLabelEdit(int row);
    bool IsEditingLabel() const { return editing_ >= 0; }
    void Sort(int column);
    bool descending() const { return descending_; }
    QListView* listView() const { return list_; }
    QTreeView* detailsView() const { return details_; }
    QAbstractItemView* currentView() const;
    ServerHandle* server() const { return handle_; }
    CServerItem* serverNode() const { return serverNode_; }
    const std::string& domain() const { return domain_; }
    int Show(const helmdesk::Message& message);

    // The loop over the selected rows: act answers what became of the row.
    enum class RowResult { Removed, Kept, Stop };
    void ForEachSelected(const std::function<RowResult(int row, bool many)>& act);

  protected:
    void setColumns(std::vector<std::pair<QString, int>> columns);
    // The remembered style of this pane, null for the empty pane.
    virtual unsigned* rememberedStyle() { return nullptr; }
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    CServerItem* serverNode_ = nullptr;
    ServerHandle* handle_ = nullptr;
    std::string domain_;
    bool sortedOnce_ = false;
    bool descending_ = false;
    bool listCommands_;
    bool columnsPending_ = true;
    bool active_ = false;

  private:
    void endLabelEdit(int row, const QString* text);
    void editorClosed();
    // Details: each column as wide as the texts in view, the last one
    // filling the pane; run once the event loop has laid the rows out.
    void fitColumnsLater();
    void fitColumns();
    friend class CListModel;

    CListModel* model_;
    QStackedLayout* stack_;
    QListView* list_;
    QTreeView* details_;
    QString status_;
    int style_ = -1;
    bool shownOnce_ = false;
    bool fitPending_ = false;
    int editing_ = -1;
};

#endif
