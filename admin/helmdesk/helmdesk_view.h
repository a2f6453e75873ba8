/*
 * helmdesk_view.h - CHelmdeskView, the left pane: the tree of registered
 * servers. It turns the tree's events into the nodes' operations (expanding,
 * selecting, activating, label edits, context menus) and handles the server
 * and domain commands of the menu.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_HELMDESK_VIEW_H
#define MERVANE_ADMIN_HELMDESK_HELMDESK_VIEW_H

#include <optional>
#include <set>

#include <QTreeWidget>

class CMainFrame;
class CTreeItem;
class CServerItem;

class CHelmdeskView : public QTreeWidget {
  public:
    explicit CHelmdeskView(CMainFrame* frame);
    ~CHelmdeskView() override;

    CMainFrame* frame() const { return frame_; }
    // The first fill: the registered servers, or this machine registered
    // when the store is empty and its server is installed.
    void InitialUpdate();
    CServerItem* AddServer(const QString& name, const QString& comment);

    CTreeItem* SelectedNode() const;
    // A command the tree handles: true when it is the tree's; enabled says
    // whether it may run now.
    bool HandlesCommand(unsigned id, bool& enabled) const;
    void OnCommand(unsigned id);
    // The tool bar buttons the tree shows for the selection.
    std::set<unsigned> VisibleButtons() const;
    // The tip of a plug-in's create button for the selection's server, or ""
    // for the default tip.
    QString PluginButtonTip(unsigned id) const;

    void StartLabelEdit(CTreeItem* node);
    bool IsEditingLabel() const { return state() == EditingState; }
    // Deletes the node, its children and its tree item.
    void RemoveNode(CTreeItem* node);

  protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void commitData(QWidget* editor) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    void onExpanded(QTreeWidgetItem* item);
    void onSelectionChanged();
    void newDomain();
    void registerServer();
    void editServerComment(CServerItem* server);
    void deregisterServer(CServerItem* server);

    CMainFrame* frame_;
    CTreeItem* editing_ = nullptr;
    std::optional<QString> editedText_;
};

#endif
