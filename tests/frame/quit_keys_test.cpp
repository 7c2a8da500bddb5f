// Ctrl+Q in any window of the application asks for the one quit, whichever widget has the
// focus (a text field included) and whichever window is in front; other keys, and the keys held
// down, do not.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "frame/QuitShortcut.h"
#include "support/test_main_loop.h"

namespace pivra::frame {
namespace {

TEST(QuitKeys, CtrlQInAnyWindowQuitsOnceAndNothingElseDoes) {
  int quits = 0;
  installQuitShortcut([&] { ++quits; });

  // A window with a text field that has the focus, and a bare second window.
  auto home = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(home.get());
  auto* field = new QLineEdit(home.get());
  layout->addWidget(field);
  home->show();
  field->setFocus();
  auto other = std::make_unique<QWidget>();
  other->show();
  ASSERT_TRUE(test::runUntil([&] { return home->isVisible() && other->isVisible(); }));

  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1) << "in the text field";
  EXPECT_TRUE(field->text().isEmpty()) << "the keys reach no widget";
  QTest::keyClick(other.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2) << "in the other window";

  struct Row {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Row& row : {Row{"q alone", Qt::Key_Q, Qt::NoModifier}, Row{"Ctrl+W", Qt::Key_W, Qt::ControlModifier},
                         Row{"Alt+Q", Qt::Key_Q, Qt::AltModifier}}) {
    SCOPED_TRACE(row.what);
    QTest::keyClick(field, row.key, row.modifiers);
    EXPECT_EQ(quits, 2);
  }
  EXPECT_TRUE(field->text().startsWith(QLatin1Char('q'))) << "a plain q is typed as usual";
  // Held down: the repeats quit nothing more.
  QTest::keyPress(field, Qt::Key_Q, Qt::ControlModifier);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QStringLiteral("q"), true);
  QApplication::sendEvent(field, &repeat);
  QTest::keyRelease(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 3);

  // Installed again, the new quit replaces the old.
  int later = 0;
  installQuitShortcut([&] { ++later; });
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 3);
  EXPECT_EQ(later, 1);
  installQuitShortcut({});
}

}  // namespace
}  // namespace pivra::frame
