// The application-window picker on the fake window list: the filters, the one ordered record
// list, exactly one answer, and the panel's rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>

#include "support/capture_sink.h"
#include "platform/log/log.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/WIndowManager.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra::views {
namespace {

using x11::FakeWindowList;
using x11::WindowKind;
using x11::WindowRecord;

// The position is derived from the id, so id 30 lands at (300, 150) and a mixed-up record shows in
// its coordinates.
WindowRecord window(uint32_t id, std::string owner, uint32_t w, uint32_t h, std::string title = "Untitled") {
  WindowRecord r;
  r.windowId = id;
  r.ownerName = std::move(owner);
  r.title = std::move(title);
  r.x = static_cast<int32_t>(id * 10);
  r.y = static_cast<int32_t>(id * 5);
  r.width = w;
  r.height = h;
  r.pid = 4242;  // some other process
  return r;
}

// Keeps order and repeats, so comparing the result checks both the sequence and the absence of
// duplicates.
std::vector<uint32_t> ids(const std::vector<AppWindowInfo>& records) {
  std::vector<uint32_t> out;
  for (const auto& r : records) out.push_back(r.windowId);
  return out;
}

// The cases pin how the rules combine. An unmanaged window needs both sides above 120, a managed
// one passes below that as long as it has a size, and being managed does not bring back a dock.
// Owner names are matched with their case.
TEST(WindowPickerFilterTest, TableOfWindows) {
  const WindowPickerFilter filter;
  struct Case {
    const char* name;
    WindowRecord w;
    WindowExclusion why;
  };
  WindowRecord own = window(1, "Editor", 400, 300);
  own.pid = getpid();
  WindowRecord ownElsewhere = own;  // same number, another machine's process
  ownElsewhere.localProcess = false;
  WindowRecord dock = window(1, "Panel", 1920, 200);
  dock.kind = WindowKind::Dock;
  WindowRecord desktop = window(1, "Files", 1920, 1080);
  desktop.kind = WindowKind::Desktop;
  WindowRecord dialog = window(1, "Editor", 300, 200);
  dialog.kind = WindowKind::Dialog;
  // The window manager's own clients: a message box or a small tool window counts.
  WindowRecord messageBox = window(1, "Xmessage", 277, 68);
  // A height of 68 is below the size limit; this flag is what gets the window listed.
  messageBox.managed = true;
  WindowRecord eyes = window(1, "XEyes", 150, 100);
  eyes.managed = true;
  WindowRecord empty = window(1, "Editor", 0, 0);
  // The managed flag lifts the 120 limit but not the need for a nonzero size.
  empty.managed = true;
  WindowRecord managedDock = dock;
  managedDock.managed = true;
  const Case cases[] = {
      {"121 x 121 is listed", window(1, "Editor", 121, 121), WindowExclusion::None},
      {"121 x 120 is not", window(1, "Editor", 121, 120), WindowExclusion::TooSmall},
      {"120 x 121 is not", window(1, "Editor", 120, 121), WindowExclusion::TooSmall},
      {"former executable name", window(1, "PivraCastMacOS", 400, 300), WindowExclusion::OwnerName},
      {"this executable", window(1, "pivracast", 400, 300), WindowExclusion::OwnerName},
      {"desktop part by name", window(1, "程序坞", 400, 300), WindowExclusion::OwnerName},
      {"names compare exactly", window(1, "window server", 400, 300), WindowExclusion::None},
      {"own process", own, WindowExclusion::OwnProcess},
      {"same pid on another machine", ownElsewhere, WindowExclusion::None},
      {"dock", dock, WindowExclusion::DockOrDesktop},
      {"desktop", desktop, WindowExclusion::DockOrDesktop},
      {"dialog", dialog, WindowExclusion::None},
      {"a managed message box of 277 x 68", messageBox, WindowExclusion::None},
      {"a managed 150 x 100 window", eyes, WindowExclusion::None},
      {"a managed window of no size", empty, WindowExclusion::TooSmall},
      {"a managed dock", managedDock, WindowExclusion::DockOrDesktop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exclusionOf(c.w, filter), c.why);
  }
}

TEST(WindowPickerCollect, RecordsKeepTheListsOrderAndSkipUnreadablePicturesAndDuplicates) {
  FakeWindowList fake;
  fake.addWindow(window(30, "Editor", 640, 480));
  fake.addWindow(window(10, "Browser", 800, 600));
  fake.addWindow(window(20, "Editor", 500, 400));  // a second window of the same application
  // The false marks the picture as unreadable: the window passes the filter and costs an image
  // read, yet gets no record.
  fake.addWindow(window(40, "Viewer", 300, 300), false);
  fake.addWindow(window(50, "Tiny", 100, 400));
  fake.addWindow(window(10, "Browser", 800, 600));  // listed twice by a confused manager
  const AppWindowList list = collectAppWindows(fake);
  EXPECT_FALSE(list.systemListEmpty);
  // The order is the one the windows were added in, neither sorted by id nor grouped by owner, and
  // the repeated 10 keeps its first place.
  EXPECT_EQ(ids(list.records), (std::vector<uint32_t>{30, 10, 20}));
  // Six windows are added and four are read: 30, 10, 20 and the unreadable 40. The tiny window and
  // the second 10 are dropped before their pictures are fetched.
  EXPECT_EQ(fake.imageReads(), 4) << "small windows are not photographed";
  const AppWindowInfo& r = list.records[0];
  EXPECT_EQ(r.name, "Editor");
  EXPECT_EQ(r.x, 300.f);
  EXPECT_EQ(r.y, 150.f);
  EXPECT_EQ(r.width, 640.f);
  EXPECT_EQ(r.height, 480.f);
  ASSERT_TRUE(r.bgImage);
  EXPECT_EQ(r.bgImage->width, 640);
  EXPECT_EQ(r.bgImage->height, 480);
  EXPECT_EQ(list.records[2].name, "Editor");
  EXPECT_FALSE(r.isEmpty());
  EXPECT_TRUE(AppWindowInfo{}.isEmpty());
}

TEST(WindowPickerCollect, LogsOwnerAndIdButNeverTheTitle) {
  // The sink has to exist before the collecting starts to catch its lines, and the flush comes
  // before the sink is searched, so that no pending line is missed.
  test::CaptureSink sink;
  FakeWindowList fake;
  fake.addWindow(window(77, "Mail", 640, 480, "Re: salary review for Alice"));
  fake.addWindow(window(78, "PivraCastMacOS", 640, 480, "our own"));
  collectAppWindows(fake);
  pivra::log::flush();
  EXPECT_TRUE(sink.contains("应用名称: Mail, 应用windowID: 77")) << sink.all();
  EXPECT_FALSE(sink.contains("salary")) << sink.all();
  EXPECT_FALSE(sink.contains("应用windowID: 78")) << "left-out owners are not logged";
}

// The picker treats the two cases differently: an empty system list is answered at once without a
// panel, while a list with everything filtered out opens an empty panel.
TEST(WindowPickerCollect, EmptySystemListIsToldApartFromEverythingFilteredOut) {
  FakeWindowList none;
  EXPECT_TRUE(collectAppWindows(none).systemListEmpty);
  FakeWindowList filtered;
  filtered.addWindow(window(1, "Tiny", 50, 50));
  const AppWindowList l = collectAppWindows(filtered);
  EXPECT_FALSE(l.systemListEmpty);
  EXPECT_TRUE(l.records.empty());
}

class PickerPanelTest : public ::testing::Test {
 protected:
  PickerPanelTest() {
    fake = std::make_shared<FakeWindowList>();
    // The list is set through a static call and would outlive the fixture, so the destructor
    // resets it to keep this fake out of later tests. Sharing the pointer lets a test add windows
    // after this call.
    WIndowManager::setWindowList(fake);
    vc.resize(691, 500);
    vc.show();
  }
  ~PickerPanelTest() override { WIndowManager::setWindowList(nullptr); }

  // Returns null when the request was answered without opening a panel. The answer can arrive
  // before getAppWindowWithVC() returns, so tests may look at answers right after this call.
  ApplicationListView* openPicker(Rect rect = {134, 112, 423, 252}) {
    WIndowManager::getAppWindowWithVC(&vc, rect, [this](const AppWindowInfo& info) { answers.push_back(info); });
    return vc.findChild<ApplicationListView*>();
  }
  // The closed panel goes away through a deferred delete, which processEvents() alone does not
  // carry out when no event loop is running. The first call asks for those deletions by type.
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  std::shared_ptr<FakeWindowList> fake;
  QWidget vc;
  // Collects each callback, so a size of 1 proves that exactly one answer was given so far.
  std::vector<AppWindowInfo> answers;
};

TEST_F(PickerPanelTest, PanelListsTheRecordsInOrderAtTheGivenFrame) {
  fake->addWindow(window(11, "Editor", 640, 480));
  fake->addWindow(window(12, "Editor", 500, 300));
  fake->addWindow(window(13, "Tiny", 121, 120));
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(answers.empty());
  // (134, 112, 423, 252) bottom-left in a 500-high view: top = 500 - 112 - 252.
  EXPECT_EQ(panel->geometry(), QRect(134, 136, 423, 252));
  EXPECT_EQ(panel->numberOfRows(), 2);
  EXPECT_EQ(ids(panel->dataSource()), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(panel->cellAt(0)->title()->text(), QStringLiteral("Editor"));
  EXPECT_EQ(panel->cellAt(1)->title()->text(), QStringLiteral("Editor"));
  EXPECT_EQ(panel->cellAt(0)->height(), ApplicationListView::kRowHeight);
  EXPECT_EQ(panel->title()->text(), LocalizedQString("选择应用"));
  EXPECT_EQ(panel->title()->geometry().topLeft(), QPoint(23, 19));
  // QRect::right() is left + width - 1, hence the extra 1: the button ends 15 short of the panel's
  // right edge, at 407.
  EXPECT_EQ(panel->backBtn()->geometry().right(), 423 - 15 - 1);
  EXPECT_FALSE(panel->backBtn()->pixmap().isNull());
  // Each thumbnail is its own window's picture.
  const QImage t0 = panel->cellAt(0)->icon()->pixmap().toImage();
  ASSERT_FALSE(t0.isNull());
  EXPECT_EQ(t0.pixelColor(t0.width() / 2, t0.height() / 2).rgb() & 0xffffff, FakeWindowList::colourOf(11));
}

TEST_F(PickerPanelTest, PickingARowGivesItsVeryRecordOnceAndClosesThePanel) {
  fake->addWindow(window(21, "Editor", 640, 480));
  fake->addWindow(window(22, "Browser", 800, 600));
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr);
  QPointer<ApplicationListView> watch(panel);
  QTest::mouseClick(panel->cellAt(1), Qt::LeftButton, Qt::NoModifier, QPoint(60, 19));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].windowId, 22u);
  EXPECT_EQ(answers[0].name, "Browser");
  // Compares the shared pointers: the answer must carry the same image object and not an equal
  // copy. The panel can still be read here, because its deletion waits for settle().
  EXPECT_EQ(answers[0].bgImage, panel->dataSource()[1].bgImage) << "the record shown in the row";
  // Byte 2 of a BGRX pixel is red, matched with the top byte of the 0xRRGGBB colour.
  EXPECT_EQ(answers[0].bgImage->bgrx[2], (FakeWindowList::colourOf(22) >> 16) & 0xff);
  // Whatever comes after the pick gives no second answer.
  panel->clickBack();
  panel->selectRow(0);
  EXPECT_EQ(answers.size(), 1u);
  settle();
  EXPECT_TRUE(watch.isNull()) << "the panel is gone after the first pick";
}

TEST_F(PickerPanelTest, BackButtonGivesOneEmptyRecord) {
  fake->addWindow(window(31, "Editor", 640, 480));
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr);
  const QPoint centre = panel->backBtn()->rect().center();
  QTest::mouseClick(panel->backBtn(), Qt::LeftButton, Qt::NoModifier, centre);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].isEmpty());
  EXPECT_FALSE(answers[0].bgImage);
  panel->selectRow(0);
  EXPECT_EQ(answers.size(), 1u);
  settle();
  EXPECT_EQ(vc.findChild<ApplicationListView*>(), nullptr);
}

TEST_F(PickerPanelTest, ClearedOrStaleSelectionIsIgnored) {
  fake->addWindow(window(41, "Editor", 640, 480));
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr);
  // With one row, -1 is a cleared selection, 1 is just past the end and 1000 far past it. None of
  // them may use up the single answer, which row 0 still gets afterwards.
  panel->selectRow(-1);
  panel->selectRow(1);
  panel->selectRow(1000);
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(panel->isVisible());
  panel->selectRow(0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].windowId, 41u);
}

TEST_F(PickerPanelTest, NoWindowAtAllAnswersEmptyAtOnceWithoutAPanel) {
  openPicker();
  // Checked without settle(), since the answer is due within the call itself.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].isEmpty());
  EXPECT_EQ(vc.findChild<ApplicationListView*>(), nullptr);
}

TEST_F(PickerPanelTest, EverythingFilteredOutShowsAnEmptyPanelThatSaysSoAndOnlyTheBackButtonCloses) {
  // A width of 120 fails the size rule however tall the window is, because an unmanaged window's
  // sides both have to exceed 120.
  fake->addWindow(window(51, "Tiny", 120, 500));
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->numberOfRows(), 0);
  // Not a blank panel: it tells why there is nothing to pick.
  ASSERT_NE(panel->emptyLabel(), nullptr);
  EXPECT_TRUE(panel->emptyLabel()->isVisible());
  EXPECT_EQ(panel->emptyLabel()->text(), views::LocalizedQString("noAppWindows"));
  // The check above would hold even if the lookup handed back the key itself; this one rules that
  // out.
  EXPECT_NE(panel->emptyLabel()->text(), QStringLiteral("noAppWindows")) << "a text in the tables";
  EXPECT_TRUE(answers.empty());
  panel->clickBack();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].isEmpty());
}

TEST_F(PickerPanelTest, HoverTurnsARowGreyAndLeavingWhite) {
  fake->addWindow(window(61, "Editor", 640, 480));
  ApplicationListView* panel = openPicker();
  ApplicationListCell* cell = panel->cellAt(0);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(cell, &enter);
  EXPECT_EQ(cell->hoverColor(), QColor::fromRgbF(230 / 255.f, 230 / 255.f, 230 / 255.f, 1));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(cell, &leave);
  EXPECT_EQ(cell->hoverColor(), QColor(Qt::white));
}

// A session that lets no application list windows (Wayland): one row says the system's dialog
// picks the window, and picking it hands over the id the capture asks the system for.
class UnlistedWindows : public x11::WindowList {
 public:
  // This is what sets the session apart from an empty FakeWindowList, for which the picker answers
  // at once and opens no panel.
  bool listsWindows() const override { return false; }
  std::vector<WindowRecord> windows() override { return {}; }
  std::optional<x11::WindowImage> windowImage(uint32_t) override { return std::nullopt; }
};

TEST_F(PickerPanelTest, WhereNoWindowCanBeListedTheOneRowSaysTheSystemPicksIt) {
  WIndowManager::setWindowList(std::make_shared<UnlistedWindows>());
  ApplicationListView* panel = openPicker();
  ASSERT_NE(panel, nullptr) << "an empty list must not close the picker at once here";
  ASSERT_EQ(panel->numberOfRows(), 1);
  EXPECT_EQ(panel->cellAt(0)->title()->text(), LocalizedQString("systemPicksWindow"));
  EXPECT_NE(LocalizedQString("systemPicksWindow"), QStringLiteral("systemPicksWindow")) << "the text is in the tables";
  EXPECT_TRUE(answers.empty());
  QTest::mouseClick(panel->cellAt(0), Qt::LeftButton, Qt::NoModifier, QPoint(60, 19));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].windowId, x11::kSystemPickedWindow);
  // The system's pick must not count as empty, or it would read the same as the back button.
  EXPECT_FALSE(answers[0].isEmpty());
}

}  // namespace
}  // namespace pivra::views
