/*
 * Drives a live page view with synthetic GDK key, motion and button events, then checks what the
 * page, the system clipboard and the host report. The fixture first loads the page and waits for
 * the view's window, because the helpers attach their events to it. Clipboard tests read field
 * values back as JSON text through Eval and poll, since the page works asynchronously. The drag
 * test relies on event times and on the position left by the previous motion, so the order of its
 * calls matters.
 */
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>

#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_fixture.h"

namespace brevanto_test {
namespace {

class InputTest : public UiHostTest {
 protected:
  void SetUp() override {
    UiHostTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before the host is used.
    if (IsSkipped()) return;
    LoadPage();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_window(GTK_WIDGET(host_->view())) != nullptr; }));
  }

  GdkSeat* Seat() { return gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(host_->view()))); }

  // Delivers Ctrl + `keyval` to the view as the toolkit would.
  void PressControl(guint keyval) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must own one. Without
    // g_object_ref, freeing it would take away the view's own reference.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(host_->view()))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = GDK_CONTROL_MASK;
    event->key.keyval = keyval;
    gdk_event_set_device(event, gdk_seat_get_keyboard(Seat()));
    gtk_widget_event(GTK_WIDGET(host_->view()), event);
    gdk_event_free(event);
  }

  void Move(double x, double y, uint32_t time, bool button = false, double x_root = -1) {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(host_->view()))));
    event->motion.send_event = TRUE;
    event->motion.time = time;
    event->motion.x = x;
    event->motion.y = y;
    // A negative x_root means "not given", and the root position then follows x.
    event->motion.x_root = x_root < 0 ? x : x_root;
    event->motion.y_root = y;
    event->motion.state = button ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, gdk_seat_get_pointer(Seat()));
    gtk_widget_event(GTK_WIDGET(host_->view()), event);
    gdk_event_free(event);
  }

  void Press(double x, double y, uint32_t time) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(host_->view()))));
    event->button.send_event = TRUE;
    event->button.time = time;
    event->button.x = event->button.x_root = x;
    event->button.y = event->button.y_root = y;
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(Seat()));
    gtk_widget_event(GTK_WIDGET(host_->view()), event);
    gdk_event_free(event);
  }

  // Counts over the whole test: posted_ is not cleared between checks, so an unchanged number
  // means that no further detach was posted.
  size_t Detaches() {
    return std::count_if(posted_.begin(), posted_.end(),
                         [](const auto& p) { return p.first == brevanto::desktop::notification::kDetachWindow; });
  }
};

TEST_F(InputTest, ControlVPastesTextWithQuotesBackslashesAndLineBreaksUnchanged) {
  // Holds both a backslash followed by the letter n and real line breaks, so a paste that escapes
  // too little or too much gives a different value.
  const std::string text = "it's \"quoted\" \\ back\\slash\\n\nsecond line\nthird ' line";
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  ASSERT_TRUE(Eval("document.getElementById('field').focus(); 'focused'"));
  PressControl(GDK_KEY_v);
  std::optional<std::string> value;
  ASSERT_TRUE(PumpUntil([&] {
    value = Eval("document.getElementById('field').value");
    return value && *value != "\"\"";
  }));
  // Eval answers in JSON, so the expected text is encoded the same way, on one line, before
  // comparing.
  Json::Value expected(text);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  EXPECT_EQ(*value, Json::writeString(builder, expected));
}

TEST_F(InputTest, ControlCCopiesTheSelection) {
  // A known starting text keeps an older clipboard content from passing as the copy.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
  ASSERT_TRUE(Eval("const range = document.createRange();"
                   "range.selectNodeContents(document.getElementById('text'));"
                   "getSelection().removeAllRanges(); getSelection().addRange(range); getSelection().toString()"));
  PressControl(GDK_KEY_c);
  std::string copied;
  ASSERT_TRUE(PumpUntil([&] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    copied = text ? text : "";
    g_free(text);
    return copied == "Selectable words";
  })) << copied;
}

TEST_F(InputTest, ControlAAndControlXCutTheWholeField) {
  ASSERT_TRUE(Eval("const field = document.getElementById('field'); field.value = 'cut me'; field.focus(); 'set'"));
  PressControl(GDK_KEY_a);
  PressControl(GDK_KEY_x);
  ASSERT_TRUE(PumpUntil([&] { return Eval("document.getElementById('field').value") == "\"\""; }));
  std::string copied;
  ASSERT_TRUE(PumpUntil([&] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    copied = text ? text : "";
    g_free(text);
    return copied == "cut me";
  })) << copied;
}

TEST_F(InputTest, DragsInTheStripDetachTheWindowPastOnePixel) {
  // The window is 400 wide: the strip is the top 90 pixels from x 50 (exclusive) to 330.
  Move(100, 40, 1000);
  EXPECT_TRUE(host_->shouldDrag());
  EXPECT_TRUE(host_->isPointingHandCursor());
  // 50 ms later: too soon to be looked at.
  Move(100, 200, 1050);
  // The pointer is at y 200, below the strip, yet the answer from time 1000 still stands.
  EXPECT_TRUE(host_->shouldDrag());

  Press(100, 40, 1060);
  Move(101, 40, 1070, true);  // delta 1.0
  EXPECT_EQ(Detaches(), 0u);
  // The delta counts from the previous motion, not from the press: 99.5 - 101 is -1.5, while 99.5
  // - 100 would be only -0.5 and stay within one pixel.
  Move(99.5, 40, 1080, true);  // delta -1.5
  EXPECT_EQ(Detaches(), 1u);

  // Outside the strip, a drag detaches nothing.
  Move(100, 200, 1200);
  EXPECT_FALSE(host_->shouldDrag());
  EXPECT_FALSE(host_->isPointingHandCursor());
  Press(100, 200, 1210);
  // Ten pixels to the left would be far enough inside the strip; here the count stays at 1.
  Move(90, 200, 1220, true);
  EXPECT_EQ(Detaches(), 1u);
  // The left 50 pixels are outside too.
  Move(50, 40, 1400);
  EXPECT_FALSE(host_->shouldDrag());
}

}  // namespace
}  // namespace brevanto_test
