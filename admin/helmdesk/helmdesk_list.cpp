// The list pane framework: model, views, styles, status line, sorting,
// label editing, keys, and the loop over the selected rows.
#include "admin/helmdesk/helmdesk_list.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/strings.h"
#include "admin/helmdesk/command_ids.h"
#include "admin/helmdesk/tree_items.h"
#include "platform/gui/mvgui.h"

using namespace helmdesk::cmd;

// Subclasses with more columns override this; the base knows just the name, so its other columns
// come out blank.
QString CListItem::GetDispInfo(int column) {
    return column == 0 ? QString::fromStdString(name) : QString();
}

// ---- Model

int CListModel::rowCount(const QModelIndex& parent) const {
    // The rows are flat. The tree view also asks for the children of each row, and any answer but
    // 0 there would nest the whole table under every row.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int CListModel::columnCount(const QModelIndex& parent) const {
    // At least one column exists even before setColumns has run, because the name in column 0 is
    // what the list styles show and what index(row, 0) needs to be valid.
    return parent.isValid() ? 0 : std::max<int>(1, static_cast<int>(columns.size()));
}

QVariant CListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<size_t>(index.row()) >= rows.size())
        return {};
    // The pointer is borrowed: the model owns the item, and it lives until its row is removed or
    // the rows are reset.
    CListItem* row = rows[static_cast<size_t>(index.row())].get();
    switch (role) {
    case Qt::DisplayRole:
        return row->GetDispInfo(index.column());
    // The editor starts from the bare name and not from GetDispInfo, whose text a subclass may
    // have dressed up for display.
    case Qt::EditRole:
        return QString::fromStdString(row->name);
    case Qt::DecorationRole: {
        if (index.column() != 0)
            return {};
        CHelmdeskApp* app = CHelmdeskApp::instance();
        // Style 0 takes the large pixmaps and styles 1 to 3 the small ones, so iconStyle has to
        // follow the pane's style; SetViewStyle sets both together.
        const QVector<QPixmap>& images = iconStyle == 0 ? app->largeImages() : app->smallImages();
        // An image number outside the loaded set, negative ones included, gives an empty variant
        // and the row is drawn without an icon.
        return row->image >= 0 && row->image < images.size() ? QVariant(images[row->image])
                                                             : QVariant();
    }
    default:
        return {};
    }
}

QVariant CListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The second half of each column pair is a width, which setColumns hands to the details view;
    // the header is given the text alone.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        static_cast<size_t>(section) < columns.size())
        return columns[static_cast<size_t>(section)].first;
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags CListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Only the name can be edited. The flag merely permits it: both views have their edit triggers
    // off, so an editor opens through StartLabelEdit.
    if (index.isValid() && index.column() == 0)
        f |= Qt::ItemIsEditable;
    return f;
}

bool CListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid())
        return false;
    QString text = value.toString();
    // The model stores nothing itself. The pane passes the text to the row object, which decides
    // whether to take it, and dataChanged follows only if it does. The pointer is to a local and
    // is good for this call alone.
    pane_->endLabelEdit(index.row(), &text);
    // True says the edit was handled, not that the row accepted the text.
    return true;
}

// ---- Views

namespace {

// The details view: no decoration, uniform rows, editing only when asked.
QTreeView* makeDetails(QWidget* parent) {
    auto* view = new QTreeView(parent);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->header()->setSectionsClickable(true);
    view->header()->setStretchLastSection(true);
    // Widths from the rows in view: a pane of thousands reads only those.
    view->header()->setResizeContentsPrecision(0);
    return view;
}

// The list and small-icon styles give every row one size, taken by the
// view from the last row alone (so a pane of thousands lays out at once):
// this delegate answers the size of the row with the widest name, so no
// name is cut. The width is measured again once the names changed.
class WidestNameDelegate : public QStyledItemDelegate {
  public:
    // The view is the parent, so it outlives the delegate and view_ needs no check.
    explicit WidestNameDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Large icons keep their own cells, the names below them.
        if (view_->viewMode() == QListView::IconMode || index.model() == nullptr)
            return size;
        // A negative row means not measured yet. One pass over the names then serves all later
        // size questions until forget() is called.
        if (widestRow_ < 0)
            measure(option.font, index.model());
        // An empty model leaves widestRow_ at 0, where no index exists, so the check below falls
        // back to the plain size.
        const QModelIndex widest = index.model()->index(widestRow_, 0);
        if (!widest.isValid())
            return size;
        // The widest row as laid out, and wider where its measure said more.
        QSize needed = QStyledItemDelegate::sizeHint(option, widest);
        const int laidOut = option.fontMetrics.horizontalAdvance(widest.data().toString());
        // If the summed advances gave 120 and the laid-out text takes 118, the cell grows by 2; a
        // sum smaller than the laid-out width adds nothing.
        needed.rwidth() += std::max(0, widestWidth_ - laidOut);
        // The larger of each dimension is taken, so a row that is itself taller or wider than the
        // widest name keeps its own size.
        return size.expandedTo(needed);
    }
    // The names are measured again at the next question.
    void forget() { widestRow_ = -1; }
    // Measures now; true when the widest row or its width changed.
    bool remeasure(const QFont& font, const QAbstractItemModel* model) {
        // The old pair is kept for the comparison, because measure() overwrites it. A rename of a
        // narrower row that stays narrower gives false, and the caller is spared a new layout.
        int row = widestRow_, width = widestWidth_;
        measure(font, model);
        return row != widestRow_ || width != widestWidth_;
    }

  private:
    // Each name's glyph advances summed: the laid-out width within kerning,
    // which only narrows it, at a small part of laying out thousands of names.
    void measure(const QFont& font, const QAbstractItemModel* model) const {
        const QFontMetricsF metrics(font);
        // Advances of the 128 ASCII characters are looked up once, so names in plain ASCII cost
        // one table read a character; others ask the metrics each time.
        qreal ascii[128];
        for (int c = 0; c < 128; ++c)
            ascii[c] = metrics.horizontalAdvance(QChar(c));
        widestRow_ = 0;
        widestWidth_ = 0;
        const int rows = model != nullptr ? model->rowCount() : 0;
        for (int row = 0; row < rows; ++row) {
            qreal sum = 0;
            for (QChar c : model->index(row, 0).data().toString())
                sum += c.unicode() < 128 ? ascii[c.unicode()] : metrics.horizontalAdvance(c);
            // Rounded up, so that a fraction of a pixel does not cut the last letter: 87.2 becomes
            // 88.
            const int width = static_cast<int>(std::ceil(sum));
            // Of several equally wide names the first one stays, which keeps the answer of
            // remeasure() steady.
            if (width > widestWidth_) {
                widestWidth_ = width;
                widestRow_ = row;
            }
        }
    }

    QListView* view_;
    // Mutable because sizeHint() is const in Qt's interface and fills both fields on demand.
    mutable int widestRow_ = -1;
    mutable int widestWidth_ = 0;
};

QListView* makeList(QWidget* parent) {
    auto* view = new QListView(parent);
    // With uniform sizes the view trusts one size hint for all items; the delegate set next makes
    // that one hint wide enough for every name.
    view->setUniformItemSizes(true);
    view->setItemDelegate(new WidestNameDelegate(view));
    // Items are laid out 200 at a time with the event loop running in between, so a long pane
    // stays responsive while it fills.
    view->setLayoutMode(QListView::Batched);
    view->setBatchSize(200);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setMovement(QListView::Static);
    view->setResizeMode(QListView::Adjust);
    return view;
}

} // namespace

CHelmdeskList::CHelmdeskList(QWidget* parent, const char* className, bool listCommands)
    : QWidget(parent), listCommands_(listCommands) {
    setObjectName(QString::fromLatin1(className));
    model_ = new CListModel(this);
    // The constructor argument only tells the model its pane; the Qt parent set here is what frees
    // it.
    model_->setParent(this);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    list_ = makeList(this);
    details_ = makeDetails(this);
    list_->setModel(model_);
    details_->setModel(model_);
    // Each setModel call made its view a selection model of its own. The details view is moved
    // onto the list's, so a selection survives a change of style, and its former one is deleted
    // here because Qt leaves that to the caller.
    QItemSelectionModel* shared = list_->selectionModel();
    QItemSelectionModel* own = details_->selectionModel();
    details_->setSelectionModel(shared);
    delete own;
    stack_->addWidget(list_);
    stack_->addWidget(details_);
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(list_), static_cast<QAbstractItemView*>(details_)}) {
        // Keys and focus arrive at the view, mouse and context menu events at its viewport, so the
        // filter has to sit on both.
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
        connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) {
            // Properties open for the lowest selected row, which need not be the one under the
            // mouse when several are selected.
            std::vector<int> selected = SelectedRows();
            if (!selected.empty())
                if (CListItem* row = item(selected.front()))
                    row->OnProperties();
        });
        // Either view's delegate reports the end of an edit here, whether the text was kept or
        // dropped; the hint is not looked at.
        connect(view->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
                [this](QWidget*, QAbstractItemDelegate::EndEditHint) { editorClosed(); });
    }
    connect(shared, &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                // A selected row lists an index for each of its selected columns; taking column 0
                // alone tells each row object once.
                for (const QModelIndex& i : selected.indexes())
                    if (i.column() == 0)
                        if (CListItem* row = item(i.row()))
                            row->OnSelectionChanged(i.row(), true);
                for (const QModelIndex& i : deselected.indexes())
                    if (i.column() == 0)
                        if (CListItem* row = item(i.row()))
                            row->OnSelectionChanged(i.row(), false);
                if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
                    frame->UpdateCommands();
            });
    connect(details_->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { Sort(column); });
    // New content may need other widths; fitColumnsLater ignores the request outside the details
    // style.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { fitColumnsLater(); });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { fitColumnsLater(); });
    // Rows replaced, added or removed: the list lays them out again and its
    // delegate measures the names anew; a name changed in place lays the
    // list out again only when the widest one changed.
    auto* names = static_cast<WidestNameDelegate*>(list_->itemDelegate());
    // The signals sent before the change are used, so the old measure is already gone when the
    // views react to the finished change and ask for sizes.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, names, [names] { names->forget(); });
    connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, names,
            [names] { names->forget(); });
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, names, [names] { names->forget(); });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this, names] {
        if (style_ == 1)
            names->forget(); // the list lays itself out when it is shown again
        else if (names->remeasure(list_->font(), model_))
            QMetaObject::invokeMethod(
                list_, [this] { list_->doItemsLayout(); }, Qt::QueuedConnection);
    });
    setFocusProxy(list_);
}

CHelmdeskList::~CHelmdeskList() = default;

void CHelmdeskList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        // The style is read at the first showing and not in the constructor, where a subclass's
        // rememberedStyle() could not be reached yet. A style set before that moment is kept.
        if (style_ < 0)
            SetViewStyle(-1);
    }
}

void CHelmdeskList::Fill(CServerItem* server, const std::string& domain) {
    // A null server keeps the node from the last call, so a pane can be filled again with another
    // domain of the same server. The handle is read from the node each time.
    if (server != nullptr)
        serverNode_ = server;
    handle_ = serverNode_ != nullptr ? serverNode_->GetHandle() : nullptr;
    domain_ = domain;
}

CListItem* CHelmdeskList::item(int row) const {
    // Null for a row out of range, including the -1 that stands for no row; callers rely on this
    // instead of checking bounds themselves.
    return row >= 0 && row < RowCount() ? model_->rows[static_cast<size_t>(row)].get() : nullptr;
}

QAbstractItemView* CHelmdeskList::currentView() const {
    // Before a style is chosen style_ is -1, which counts as the list.
    return style_ == 1 ? static_cast<QAbstractItemView*>(details_)
                       : static_cast<QAbstractItemView*>(list_);
}

std::vector<int> CHelmdeskList::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : list_->selectionModel()->selectedRows(0))
        rows.push_back(i.row());
    // The selection comes in no useful order; sorted, front() is the topmost row, which
    // ForEachSelected and the double click depend on.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CHelmdeskList::SetSelected(int row, bool selected) {
    if (row < 0 || row >= RowCount())
        return;
    // The Rows flag extends the change over all columns, so the row reads as selected in the
    // details view too.
    list_->selectionModel()->select(
        model_->index(row, 0),
        (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
            QItemSelectionModel::Rows);
}

void CHelmdeskList::ClearSelection() {
    list_->selectionModel()->clearSelection();
}

int CHelmdeskList::AppendRow(std::unique_ptr<CListItem> row) {
    int index = RowCount();
    // The begin and end calls must enclose the change, with the index the row will get; on an
    // empty pane that is 0. Growing the vector moves only the owning pointers, so item addresses
    // handed out earlier stay valid.
    model_->beginInsertRows(QModelIndex(), index, index);
    model_->rows.push_back(std::move(row));
    model_->endInsertRows();
    return index;
}

void CHelmdeskList::RemoveRow(int row) {
    if (row < 0 || row >= RowCount())
        return;
    model_->beginRemoveRows(QModelIndex(), row, row);
    // The item is held until the function returns, so it is destroyed after the views have been
    // told and the model is whole again. Rows below the removed one move up by one, so row numbers
    // kept from before are stale.
    std::unique_ptr<CListItem> gone = std::move(model_->rows[static_cast<size_t>(row)]);
    model_->rows.erase(model_->rows.begin() + row);
    model_->endRemoveRows();
}

void CHelmdeskList::ResetRows(std::vector<std::unique_ptr<CListItem>> rows) {
    model_->beginResetModel();
    // The former items are destroyed here, so no pointer from item() may be kept across this call.
    // Qt drops the selection with the reset.
    model_->rows = std::move(rows);
    model_->endResetModel();
}

void CHelmdeskList::RowChanged(int row) {
    if (row >= 0 && row < RowCount())
        emit model_->dataChanged(model_->index(row, 0),
                                 model_->index(row, model_->columnCount() - 1));
}

void CHelmdeskList::setColumns(std::vector<std::pair<QString, int>> columns) {
    model_->beginResetModel();
    model_->columns = std::move(columns);
    model_->endResetModel();
    // Widths are set after the reset, when the header has its sections. In the details style the
    // pending fit then replaces all but the last one.
    for (size_t i = 0; i < model_->columns.size(); ++i)
        details_->setColumnWidth(static_cast<int>(i), model_->columns[i].second);
    columnsPending_ = false;
}

int CHelmdeskList::Show(const helmdesk::Message& message) {
    return CHelmdeskApp::instance()->Show(message);
}

// ---- Styles and status

void CHelmdeskList::SetViewStyle(int style) {
    unsigned* remembered = rememberedStyle();
    // A negative style asks for the remembered one, cut to 0 to 3, or 3 where the pane remembers
    // none. This path saves nothing.
    if (style < 0)
        style = remembered != nullptr ? static_cast<int>(*remembered & 3) : 3;
    else if (remembered != nullptr && *remembered != static_cast<unsigned>(style)) {
        *remembered = static_cast<unsigned>(style);
        helmdesk::SaveViewStyles(CHelmdeskApp::instance()->settings());
    }
    std::unique_ptr<mvgui::WaitCursor> wait;
    if (style == 1)
        wait = std::make_unique<mvgui::WaitCursor>();
    style_ = style & 3;
    // Set before the view is touched, so that data() hands out pixmaps of the right size when the
    // view asks again.
    model_->iconStyle = style_;
    switch (style_) {
    case 0:
        list_->setViewMode(QListView::IconMode);
        list_->setIconSize(QSize(48, 48));
        // Styles 2 and 3 differ in flow alone: 2 fills row by row, 3 column by column.
        list_->setFlow(QListView::LeftToRight);
        list_->setWrapping(true);
        break;
    case 2:
        list_->setViewMode(QListView::ListMode);
        list_->setIconSize(QSize(16, 18));
        list_->setFlow(QListView::LeftToRight);
        list_->setWrapping(true);
        break;
    case 3:
        list_->setViewMode(QListView::ListMode);
        list_->setIconSize(QSize(16, 18));
        list_->setFlow(QListView::TopToBottom);
        list_->setWrapping(true);
        break;
    default:
        break;
    }
    if (style_ == 1)
        fitColumnsLater();
    // Asked before the stack switches, since hiding the focused view takes its focus away. style_
    // is already the new one, so both views have to be asked.
    bool focused = currentView()->hasFocus() || list_->hasFocus() || details_->hasFocus();
    stack_->setCurrentWidget(currentView());
    setFocusProxy(currentView());
    if (focused)
        currentView()->setFocus();
    if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
        frame->UpdateCommands();
}

void CHelmdeskList::fitColumnsLater() {
    // Many inserts in one go lead to one fit: appending 500 rows one by one sends 500 signals, and
    // the first of them sets the timer for all.
    if (fitPending_ || style_ != 1)
        return;
    fitPending_ = true;
    // With the pane as context the timer dies with it. The style is tested again in fitColumns, as
    // it may have changed meanwhile.
    QTimer::singleShot(0, this, [this] {
        fitPending_ = false;
        fitColumns();
    });
}

void CHelmdeskList::fitColumns() {
    const int columns = model_->columnCount();
    if (style_ != 1 || columns == 0)
        return;
    // The last column takes what is left (the header stretches it).
    for (int c = 0; c + 1 < columns; ++c)
        details_->resizeColumnToContents(c);
}

void CHelmdeskList::SetStatusText(const QString& text) {
    CMainFrame* frame = CHelmdeskApp::instance()->mainFrame();
    if (active_ && frame != nullptr) {
        // While the pane is active the frame shows the pane's text and status_ holds the frame's.
        // The first swap puts each back, the new text replaces the pane's, and the second swap
        // shows it. Writing status_ directly would lose the frame's own text.
        frame->SwapStatusText(status_);
        status_ = text;
        frame->SwapStatusText(status_);
    } else {
        status_ = text;
        // A pane the tree just filled tells what it holds while the tree
        // keeps the focus; activation later swaps in the same text.
        if (frame != nullptr && frame->GetRightPane() == this)
            frame->SetMessageText(text);
    }
}

void CHelmdeskList::Activate(bool active) {
    // The swap undoes itself when run twice, so a repeated FocusIn must not reach it.
    if (active == active_)
        return;
    active_ = active;
    if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
        frame->SwapStatusText(status_);
}

// ---- Commands

bool CHelmdeskList::HandlesCommand(unsigned id, bool& enabled) {
    switch (id) {
    case kLargeIcons:
    case kSmallIcons:
    case kDetails:
    case kList:
    case kArrange:
    case kRefresh:
        // These are claimed in every pane and merely greyed out where listCommands_ is false.
        enabled = listCommands_;
        return true;
    case kRefreshKey:
        enabled = listCommands_;
        // The key, unlike the menu command, is left unclaimed by a pane without list commands, so
        // that someone else may take it.
        return listCommands_;
    default:
        return false;
    }
}

void CHelmdeskList::OnCommand(unsigned id) {
    switch (id) {
    case kLargeIcons:
        SetViewStyle(0);
        return;
    case kSmallIcons:
        SetViewStyle(2);
        return;
    case kDetails:
        SetViewStyle(1);
        return;
    case kList:
        SetViewStyle(3);
        return;
    case kArrange:
        // Only the icon and list view has anything to arrange; the details view is not affected.
        list_->doItemsLayout();
        return;
    case kRefresh:
    case kRefreshKey:
        Refresh();
        return;
    default:
        return;
    }
}

// ---- Sorting

void CHelmdeskList::Sort(int column) {
    // The question comes from 1001 rows on, and only until the pane has been sorted once. Cancel
    // is the default button, and refusing leaves rows and direction as they were.
    if (RowCount() > 1000 && !sortedOnce_) {
        helmdesk::Message ask;
        ask.id = 61250;
        ask.inserts = {std::to_string(RowCount())};
        ask.style =
            helmdesk::kBoxOkCancel | helmdesk::kBoxIconQuestion | helmdesk::kBoxDefaultSecond;
        if (Show(ask) != mvgui::kIdOk)
            return;
    }
    mvgui::WaitCursor wait;
    bool down = descending_;
    model_->beginResetModel();
    std::stable_sort(
        model_->rows.begin(), model_->rows.end(),
        [column, down](const std::unique_ptr<CListItem>& a, const std::unique_ptr<CListItem>& b) {
            // Compare answers negative, zero or positive, and descending order negates it. Zero
            // stays zero, so equal rows keep their present order either way, and a row class
            // without its own Compare is not reordered.
            int order = a->Compare(*b, column);
            return (down ? -order : order) < 0;
        });
    model_->endResetModel();
    sortedOnce_ = true;
    // The next sort runs the other way, whichever column it is for.
    descending_ = !descending_;
}

// ---- Label editing

void CHelmdeskList::StartLabelEdit(int row) {
    CListItem* target = item(row);
    if (target == nullptr || !target->CanEditLabel()) {
        // A nameless row is one just added for editing; if it cannot be edited, it would stay
        // behind as a blank line.
        if (target != nullptr && target->name.empty())
            RemoveRow(row);
        return;
    }
    QAbstractItemView* view = currentView();
    QModelIndex index = model_->index(row, 0);
    view->setFocus();
    view->scrollTo(index);
    view->setCurrentIndex(index);
    // Set before the editor opens, so that IsEditingLabel() already holds when the first key
    // arrives and Enter and Delete go to the editor's view untouched.
    editing_ = row;
    // This direct call opens the editor although the view's edit triggers are off.
    view->edit(index);
}

void CHelmdeskList::endLabelEdit(int row, const QString* text) {
    CListItem* target = item(row);
    if (target == nullptr)
        return;
    if (target->OnEndLabelEdit(text))
        RowChanged(row);
}

void CHelmdeskList::editorClosed() {
    int row = editing_;
    // Cleared at once, so the pane's keys work again before the queued part runs. Qt commits the
    // text through setData before it closes the editor, so an accepted name is in place by then.
    editing_ = -1;
    // A new row whose record was not made goes once the editor has gone.
    QMetaObject::invokeMethod(
        this,
        [this, row] {
            CListItem* target = item(row);
            if (target != nullptr && target->name.empty())
                RemoveRow(row);
            if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
                frame->UpdateCommands();
        },
        Qt::QueuedConnection);
}

// ---- Keys and mouse

bool CHelmdeskList::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusIn:
        Activate(true);
        if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
            frame->UpdateCommands();
        break;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (IsEditingLabel())
            break;
        // Enter is consumed whatever the selection, but opens properties only for exactly one row.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            std::vector<int> selected = SelectedRows();
            if (selected.size() == 1)
                if (CListItem* row = item(selected.front()))
                    row->OnProperties();
            return true;
        }
        if (key->key() == Qt::Key_Delete) {
            bool enabled = false;
            // The first of the two commands that the pane both claims and has enabled is run. If
            // neither is, the key goes on to the view.
            for (unsigned id : {32800u, 32829u})
                if (HandlesCommand(id, enabled) && enabled) {
                    OnCommand(id);
                    return true;
                }
        }
        break;
    }
    case QEvent::ContextMenu: {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        // A click beside the rows asks for the menu of row -1.
        QModelIndex at = currentView()->indexAt(menuEvent->pos());
        if (QMenu* menu = GetContextMenu(at.isValid() ? at.row() : -1)) {
            if (CMainFrame* frame = CHelmdeskApp::instance()->mainFrame())
                frame->UpdateCommands();
            menu->exec(menuEvent->globalPos());
        }
        return true;
    }
    default:
        break;
    }
    (void)watched;
    return QWidget::eventFilter(watched, event);
}

// ---- The loop over the selected rows

void CHelmdeskList::ForEachSelected(const std::function<RowResult(int, bool)>& act) {
    for (;;) {
        // The selection is read anew each turn, since removing a row renumbers those below. With
        // 2, 5 and 7 selected, removing 2 leaves 4 and 6.
        std::vector<int> selected = SelectedRows();
        if (selected.empty())
            return;
        int row = selected.front();
        if (item(row) == nullptr) {
            RemoveRow(row);
            continue;
        }
        // The second argument is true while more rows wait and false for the last: three rows give
        // true, true, false.
        RowResult result = act(row, selected.size() > 1);
        if (result == RowResult::Stop)
            return;
        if (result == RowResult::Removed)
            RemoveRow(row);
        else
            SetSelected(row, false);
    }
}
