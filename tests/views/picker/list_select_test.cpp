// The chooser list: its frame and rows, the check-mark rule, the row layout and the clicks.
#include <gtest/gtest.h>

#include <QTest>

#include <cmath>

#include "views/ListSelectView.h"
#include "views/NSLabel.h"
#include "views/core/controls/ListSelectModel.h"

namespace pivra::views {
namespace {

ListSelectEntry entry(std::string title, std::optional<std::string> selected = std::nullopt,
                      std::optional<std::string> image = std::nullopt) {
  // The braces fill the entry as title, image, selected, which is not the order of the parameters.
  // Both optionals have the same type, so swapping them here would still compile and turn image
  // names into selection values.
  return {std::move(title), std::move(image), std::move(selected)};
}

// The host is 400 high; frames below are bottom-left in it.
class ChooserTest : public ::testing::Test {
 protected:
  // A child widget counts as visible only while its ancestors are shown, so the host is shown
  // before a test asks isVisible() of a check mark.
  ChooserTest() {
    host.resize(400, 400);
    host.show();
  }
  // The default height of 999 plays no part in the result: three rows still give a list 139 high.
  // Each chosen entry is appended to picked, so its size counts the calls. The host is handed over
  // as the parent and deletes the list with itself.
  ListSelectView* open(std::vector<ListSelectEntry> model, Rect frame = {100, 50, 160, 999}) {
    auto* list = new ListSelectView(frame, std::move(model), [this](const ListSelectEntry& e) { picked.push_back(e); },
                                    &host);
    list->show();
    return list;
  }
  QWidget host;
  std::vector<ListSelectEntry> picked;
};

// The height is 10 plus 43 per row, and the bottom edge lies that height plus 7 above the given y:
// 50 + 10 + 7 = 67 for no rows, 50 + 139 + 7 = 196 for three. The given height of 1 is ignored.
TEST(ChooserGeometry, FramesForZeroAndThreeRows) {
  EXPECT_EQ(listSelectFrame({100, 50, 160, 1}, 0), (Rect{100, 67, 160, 10}));
  EXPECT_EQ(listSelectFrame({100, 50, 160, 1}, 3), (Rect{100, 196, 160, 139}));
  // Entry 0 reads first: the top row (bottom-left frames, y upward).
  EXPECT_EQ(listSelectRowFrame(0, 3, 160), (Rect{5, 91, 150, 43}));
  EXPECT_EQ(listSelectRowFrame(1, 3, 160), (Rect{5, 48, 150, 43}));
  EXPECT_EQ(listSelectRowFrame(2, 3, 160), (Rect{5, 5, 150, 43}));
  EXPECT_EQ(listSelectRowFrame(0, 1, 160), (Rect{5, 5, 150, 43}));
}

TEST(ChooserGeometry, TitlesTakeTheRoomUpToTheCheckMarkAndAWideTitleWidensTheList) {
  // A 226-wide row: the title from 49 (icon) or 11 to 6 before the check mark at 201.
  EXPECT_EQ(listSelectTitleFrame(true, 226), (Rect{49, 11.5, 146, 20}));
  EXPECT_EQ(listSelectTitleFrame(false, 226), (Rect{11, 11.5, 184, 20}));
  // The room would be 120 - 25 - 6 - 49 = 40, which the minimum lifts to 100.
  EXPECT_EQ(listSelectTitleFrame(true, 120).width, 100) << "never narrower than 100";
  // The list grows only when the rounded-up title needs more than the row offers. With an icon,
  // 146 fits the 226 row of a 236 list, while 146.2 counts as 147 and asks for 237. Without one,
  // 140 needs 11 + 140 + 6 + 25 + 10 = 192, and 30 leaves the given 160 alone.
  const struct {
    double given;
    bool image;
    double title;
    double width;
  } cases[] = {{236, true, 146, 236}, {236, true, 146.2, 237}, {236, true, 182, 272}, {160, false, 30, 160},
               {160, false, 140, 192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(listSelectWidthFor(c.given, c.image, c.title), c.width);
    // The title then fits the row of a list of that width.
    EXPECT_GE(listSelectTitleFrame(c.image, c.width - 10).width, std::ceil(c.title));
  }
}

TEST(ChooserGeometry, SelectedIsExactlyYes) {
  const struct {
    std::optional<std::string> selected;
    bool shows;
  } cases[] = {{"yes", true}, {"YES", false}, {"Yes", false}, {"yes ", false}, {"no", false}, {"", false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected.value_or("<none>"));
    EXPECT_EQ(showsCheckMark(entry("Desktop", c.selected)), c.shows);
  }
}

TEST_F(ChooserTest, ThreeRowsArePlacedTopDownInTheListAboveTheGivenPoint) {
  ListSelectView* list = open({entry("A"), entry("B", "yes"), entry("C", "YES")});
  EXPECT_EQ(list->frame(), (Rect{100, 196, 160, 139}));
  // Widget geometry is top-left: 400 - (196 + 139) = 65.
  EXPECT_EQ(list->geometry(), QRect(100, 65, 160, 139));
  ASSERT_EQ(list->rows().size(), 3u);
  // Entry 0 is the top row, 5 below the list's top edge.
  EXPECT_EQ(list->rows()[0]->geometry(), QRect(5, 5, 150, 43));
  EXPECT_EQ(list->rows()[1]->geometry(), QRect(5, 48, 150, 43));
  EXPECT_EQ(list->rows()[2]->geometry(), QRect(5, 91, 150, 43));
  EXPECT_FALSE(list->rows()[0]->checkMark()->isVisible());
  EXPECT_TRUE(list->rows()[1]->checkMark()->isVisible());
  EXPECT_FALSE(list->rows()[2]->checkMark()->isVisible()) << "upper case is not \"yes\"";
  EXPECT_EQ(list->rows()[1]->checkMark()->geometry(), QRect(125, 15, 14, 14));  // (w - 25, 14.5) rounded
  EXPECT_FALSE(list->rows()[1]->checkMark()->pixmap().isNull());
}

TEST_F(ChooserTest, EmptyModelGivesATenPointListRaisedBySeventeen) {
  ListSelectView* list = open({});
  EXPECT_EQ(list->frame(), (Rect{100, 67, 160, 10}));
  EXPECT_TRUE(list->rows().empty());
}

TEST_F(ChooserTest, RowWithImageShowsAnIconAreaAndMovesTheTitleEvenWhenTheImageIsMissing) {
  // The icon area follows from an image name being present, not from the picture loading. The
  // title would have 70 left beside the icon, so the minimum of 100 applies.
  ListSelectView* list = open({entry("Plain"), entry("Missing", "no", "no-such-image")});
  ListSelectItemView* plain = list->rows()[0];
  ListSelectItemView* imaged = list->rows()[1];
  EXPECT_EQ(plain->iconView(), nullptr);
  EXPECT_EQ(plain->titleLabel()->geometry().x(), 11);
  ASSERT_NE(imaged->iconView(), nullptr);
  EXPECT_EQ(imaged->iconView()->size(), QSize(24, 24));
  EXPECT_TRUE(imaged->iconView()->pixmap().isNull());
  // 150 - 25 - 6 - 49 wide; 43 - 11.5 - 20 = 11.5 from the top.
  EXPECT_EQ(imaged->titleLabel()->geometry(), QRect(49, 12, 100, 20));
  EXPECT_EQ(imaged->titleLabel()->text(), QStringLiteral("Missing"));
}

TEST_F(ChooserTest, ALongTitleIsShownWholeInAListWidenedForIt) {
  const std::string longTitle = "An application window with a long name";
  ListSelectView* list = open({entry("Desktop", "yes", "img"), entry(longTitle, "no", "img")});
  NSLabel* title = list->rows()[1]->titleLabel();
  // Measured with the label's own font, because the text width depends on the fonts installed. The
  // checks below are therefore bounds and not fixed numbers.
  const int advance = QFontMetrics(title->font()).horizontalAdvance(QString::fromStdString(longTitle));
  EXPECT_GT(list->width(), 160) << "wider than the given 160";
  EXPECT_GE(title->contentsRect().width(), advance) << "the whole title fits its label";
  EXPECT_LE(title->geometry().right(), list->rows()[1]->checkMark()->geometry().left()) << "left of the check mark";
  EXPECT_EQ(list->rows()[0]->width(), list->width() - 10) << "every row as wide as the list";
  EXPECT_EQ(list->geometry().left(), 100) << "still opening from the given point";
}

TEST_F(ChooserTest, ClicksHandTheClickedRowsEntryEveryTime) {
  // The titles are equal, so only the whole entry, with its image and selected value, shows which
  // row was clicked.
  ListSelectView* list = open({entry("Same", "no", "a"), entry("Same", "yes", "b")});
  QTest::mouseClick(list->rows()[1], Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], list->model()[1]);
  QTest::mouseClick(list->rows()[1], Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  QTest::mouseClick(list->rows()[0], Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[1], list->model()[1]);
  EXPECT_EQ(picked[2], list->model()[0]);
  // Nothing in the list changes on a click.
  EXPECT_TRUE(list->rows()[1]->checkMark()->isVisible());
  EXPECT_FALSE(list->rows()[0]->checkMark()->isVisible());
}

TEST_F(ChooserTest, ABlockThatClosesTheListIsSafe) {
  ListSelectView* list = nullptr;
  int calls = 0;
  // The handler captures list by reference, so it sees the pointer assigned here although the
  // lambda is built first.
  list = new ListSelectView({10, 10, 160, 0}, {entry("Only")},
                            [&](const ListSelectEntry& e) {
                              ++calls;
                              EXPECT_EQ(e.title, "Only");
                              // This destroys the row whose clickItem() is still running, so
                              // clickItem() must not touch the row or the list once the handler
                              // returns.
                              delete list;  // the creator closes the list from its handler
                            },
                            &host);
  list->rows()[0]->clickItem();
  EXPECT_EQ(calls, 1);
}

TEST_F(ChooserTest, HoverTurnsTheRowGreyAndLeavingWhite) {
  ListSelectView* list = open({entry("A")});
  ListSelectItemView* row = list->rows()[0];
  // sendEvent() delivers at once, so the colour can be read on the next line without a real
  // pointer or an event loop.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(row, &enter);
  EXPECT_EQ(row->backgroundColor(), QColor::fromRgbF(230 / 255.f, 230 / 255.f, 230 / 255.f, 1));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(row, &leave);
  EXPECT_EQ(row->backgroundColor(), QColor(Qt::white));
}

TEST_F(ChooserTest, Screenshot) {
  host.setAutoFillBackground(true);
  QPalette pal = host.palette();
  pal.setColor(QPalette::Window, QColor(241, 243, 245));
  host.setPalette(pal);
  open({entry("Application window", "no", "no-such-image"), entry("Extended screen", "no"), entry("Desktop", "yes")},
       {100, 20, 200, 0});
  // grab() renders the host with its children into an image. No pixels are compared, so the test
  // fails only if the picture can't be saved.
  const QImage shot = host.grab().toImage();
  ASSERT_TRUE(shot.save(QStringLiteral("chooser_three_rows.png")));
}

}  // namespace
}  // namespace pivra::views
