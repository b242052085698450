// A second launch brings the running instance's "main" window to the front,
// as the X server sees it: mapped, above the window that covered it and
// holding the input focus. The test's own window plays the other
// application; unmapping "main" from outside is what a window manager does
// to a minimised window.
#include <gtest/gtest.h>

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace {

using namespace ostrel::desktop::testing;

TEST(MainWindow, SecondLaunchBringsItToTheFront) {
  ProgramFolders folders;
  auto running = ostrel::core::Child::spawn(desktop_command());
  ASSERT_TRUE(running.has_value()) << running.error().message();
  ASSERT_FALSE(stages_after_first_frame(folders.data()).empty());

  XSession x;
  ASSERT_NE(x.display(), nullptr);
  const pid_t pid = running->pid();
  Window main = 0;
  ASSERT_TRUE(eventually([&] {
    auto windows = x.windows_of(pid);
    if (windows.size() == 1) main = windows.front();
    return main != 0;
  })) << "one mapped window of the program";

  // Another application's window covers the screen and takes the focus.
  Window cover = XCreateSimpleWindow(x.display(), x.root(), 0, 0, 1280, 1024, 0, 0, 0);
  XMapRaised(x.display(), cover);
  XSync(x.display(), False);
  ASSERT_TRUE(eventually([&] { return x.viewable(cover); }));
  auto take_focus = [&] {
    XRaiseWindow(x.display(), cover);
    XSetInputFocus(x.display(), cover, RevertToParent, CurrentTime);
    XSync(x.display(), False);
  };
  take_focus();
  ASSERT_TRUE(x.above(cover, main));
  ASSERT_FALSE(x.focus_within(main));

  auto second = desktop_command({"--no-file-here"});
  EXPECT_TRUE(run_to_end(second).success());
  EXPECT_TRUE(eventually([&] { return x.above(main, cover) && x.focus_within(main); }))
      << "covered \"main\" came back to the front with the focus";

  // Minimised: unmapped behind the program's back, the focus elsewhere.
  XUnmapWindow(x.display(), main);
  XSync(x.display(), False);
  ASSERT_TRUE(eventually([&] { return !x.viewable(main); }));
  take_focus();
  ASSERT_FALSE(x.focus_within(main));

  EXPECT_TRUE(run_to_end(desktop_command()).success());
  EXPECT_TRUE(eventually([&] {
    return x.viewable(main) && x.above(main, cover) && x.focus_within(main);
  })) << "minimised \"main\" was shown again, in front, with the focus";
  EXPECT_EQ(running->try_wait().value(), std::nullopt) << "the first instance kept running";

  XDestroyWindow(x.display(), cover);
  XSync(x.display(), False);
  // A child that already exited is fine: wait() reaps it either way.
  (void)running->kill();
  (void)running->wait();
}

}  // namespace
