/*
 * tree_items.h - the configuration tree's nodes: CTreeItem and its family.
 * Each node is the data of one tree item; the view turns the tree's events
 * into the nodes' virtual operations. Node kinds are told by their class-name
 * tag only. A node does not delete its tree item; its parent (or the view)
 * does.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_TREE_ITEMS_H
#define MERVANE_ADMIN_HELMDESK_TREE_ITEMS_H

#include <string>

#include <QString>

#include "admin/helmdesk/model/node_rules.h"

class CHelmdeskView;
class QMenu;
class QTreeWidgetItem;

class CServerItem;

class CTreeItem {
  public:
    enum Position { Sorted, First, Last };
    CTreeItem(CHelmdeskView* tree, CTreeItem* parent, const QString& text, int image,
              int selectedImage, const char* tag, Position position = Last);
    virtual ~CTreeItem() = default;
    CTreeItem(const CTreeItem&) = delete;
    CTreeItem& operator=(const CTreeItem&) = delete;

    // About to expand: false forbids it.
    virtual bool OnExpanding() { return true; }
    virtual QMenu* GetContextMenu() { return nullptr; }
    virtual void OnSelected();
    virtual void OnActivated() {}
    virtual bool CanRename() { return false; }
    // The label edit ended with text (null: cancelled); true keeps the text.
    // The node may remove itself: the caller touches neither after.
    virtual bool OnRenamed(const QString* text) { return false; }

    static CTreeItem* nodeOf(QTreeWidgetItem* item);
    CServerItem* GetServerNode();
    void DeleteChildren();
    bool HasTag(const char* tag) const { return tag_ == tag; }
    const std::string& tag() const { return tag_; }
    QString GetText() const;
    void SetText(const QString& text);
    void SetImages(int image, int selectedImage);
    QTreeWidgetItem* item() const { return item_; }
    CHelmdeskView* tree() const { return tree_; }
    // The tree's expanded-once state.
    bool expandedOnce = false;

  protected:
    // Adds the "Dummy" child that gives the node its expand button.
    void AddPlaceholder(int image, int selectedImage);
    void ToggleExpansion();

  private:
    CHelmdeskView* tree_;
    QTreeWidgetItem* item_;
    std::string tag_;
};

class CConfigFolderItem;

class CServerItem : public CTreeItem {
  public:
    CServerItem(CHelmdeskView* tree, const QString& name, const QString& comment);
    ~CServerItem() override;

    bool OnExpanding() override;
    QMenu* GetContextMenu() override;
    void OnActivated() override { ToggleExpansion(); }

    void SetComment(const QString& comment);
    bool Connect();
    void Disconnect();
    ServerHandle* GetHandle() const { return handle_; }
    DWORD GetFormatVersion() const { return facts_.formatVersion; }
    const helmdesk::ServerFacts& facts() const { return facts_; }
    const QString& name() const { return name_; }
    const QString& comment() const { return comment_; }
    bool HasMailboxPlugin(DWORD n) const { return helmdesk::HasMailboxPlugin(facts_, n); }
    bool HasRosterPlugin(DWORD n) const { return helmdesk::HasRosterPlugin(facts_, n); }
    // The plug-in node of that number, or null before the server is connected.
    CTreeItem* FindMailboxPlugin(DWORD n) const;
    CTreeItem* FindRosterPlugin(DWORD n) const;
    // After a change of directories: offers to restart the running services.
    void RestartRunningServices();
    // Stops and starts one service with the status texts and messages of a
    // restart; false when it did not come back.
    bool RestartService(const std::string& service) { return restartService(service); }

  private:
    void closeHandle();
    // Old-style domains listed by the server: the conversion dialog, then
    // the names left written back.
    void offerConversion();
    bool restartService(const std::string& service);
    // The node under Plugins with that tag and number.
    CTreeItem* findPlugin(const char* tag, DWORD n) const;

    QString name_;
    QString comment_;
    ServerHandle* handle_ = nullptr;
    CConfigFolderItem* config_ = nullptr;
    helmdesk::ServerFacts facts_;
};

// A folder whose children are made at once (Configuration, Logs, Schedules,
// Plugins) or that has none (Services).
class CFolderItem : public CTreeItem {
  public:
    using CTreeItem::CTreeItem;
    void OnActivated() override { ToggleExpansion(); }
};

class CConfigFolderItem : public CFolderItem {
  public:
    CConfigFolderItem(CHelmdeskView* tree, CServerItem* server);
    CTreeItem* plugins() const { return plugins_; }

  private:
    CTreeItem* plugins_ = nullptr;
};

class CServicesFolderItem : public CTreeItem {
  public:
    CServicesFolderItem(CHelmdeskView* tree, CTreeItem* parent);
    void OnSelected() override;
};

// A leaf that opens one dialog of the dialog library.
class CGenericLeafItem : public CTreeItem {
  public:
    CGenericLeafItem(CHelmdeskView* tree, CTreeItem* parent, const helmdesk::LeafRow& row);
    void OnActivated() override;

  private:
    helmdesk::LeafRow row_;
};

class CPluginItem : public CTreeItem {
  public:
    CPluginItem(CHelmdeskView* tree, CTreeItem* parent, const helmdesk::PluginRow& row);
    void OnActivated() override;
    const helmdesk::PluginRow& plugin() const { return row_; }

  private:
    helmdesk::PluginRow row_;
};

class CDomainsFolderItem : public CTreeItem {
  public:
    CDomainsFolderItem(CHelmdeskView* tree, CServerItem* server);
    bool OnExpanding() override;
    QMenu* GetContextMenu() override;
    void OnActivated() override { ToggleExpansion(); }
};

class CDomainFolderItem : public CTreeItem {
  public:
    CDomainFolderItem(CHelmdeskView* tree, CTreeItem* parent, const QString& name, bool isDefault);
    bool OnExpanding() override;
    QMenu* GetContextMenu() override;
    void OnActivated() override { ToggleExpansion(); }
    bool CanRename() override { return isDefault_ || GetText().isEmpty(); }
    bool OnRenamed(const QString* text) override;
    bool isDefault() const { return isDefault_; }
    // Deletes the domain (asking first when confirm) and, when it goes, the
    // node; answers whether the node went.
    bool Delete(bool confirm);

  private:
    void remove();
    bool isDefault_;
};

// Domain Properties, Quick Mailbox: open a dialog for the parent domain.
class CDomainLeafItem : public CTreeItem {
  public:
    using CTreeItem::CTreeItem;
    void OnActivated() override;
};

// Mailboxes, Mail lists: never expand; selecting shows the list pane.
class CListFolderItem : public CTreeItem {
  public:
    CListFolderItem(CHelmdeskView* tree, CTreeItem* parent, const QString& text, const char* tag,
                    const char* paneClass, int popup);
    bool OnExpanding() override { return false; }
    QMenu* GetContextMenu() override;
    void OnSelected() override;

  private:
    const char* paneClass_;
    int popup_;
};

#endif
