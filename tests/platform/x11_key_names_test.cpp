// Key presses named from an xkbcommon keyboard state, on a US layout built from xkeyboard-config
// (what an X server's default keymap is): characters, the named keys, modifiers and their case.
#if defined(VELMORA_HAVE_KEYS) && defined(VELMORA_HAVE_X11)
#include "platform/x11/key_names.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::x11 {
namespace {

// evdev keycodes (X keycodes) of a PC keyboard.
enum : xkb_keycode_t {
  kA = 38,
  kP = 33,
  kE = 26,
  kOne = 10,
  kSpace = 65,
  kReturn = 36,
  kBackSpace = 22,
  kTab = 23,
  kEscape = 9,
  kLeft = 113,
  kF5 = 71,
  kShift = 50,
  kCtrl = 37,
  kAlt = 64,
  kSuper = 133,
  kCaps = 66
};

class KeyNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(context_, nullptr);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) GTEST_SKIP() << "no xkeyboard-config data to build a US keymap from";
    state_ = xkb_state_new(keymap_);
  }
  void TearDown() override {
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
  }
  void down(xkb_keycode_t k) { xkb_state_update_key(state_, k, XKB_KEY_DOWN); }
  void up(xkb_keycode_t k) { xkb_state_update_key(state_, k, XKB_KEY_UP); }

  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
};

TEST_F(KeyNamesTest, PlainKeysNameTheirCharacterOrTheirSymbol) {
  const struct {
    xkb_keycode_t code;
    const char* key;
    const char* text;
  } cases[] = {{kA, "a", "a"},         {kOne, "1", "1"},      {kSpace, "Space", " "},
               {kReturn, "Enter", ""}, {kBackSpace, "⌫", ""}, {kTab, "Tab", ""},
               {kEscape, "Esc", ""},   {kLeft, "←", ""},      {kF5, "F5", ""}};
  for (const auto& c : cases) {
    const auto press = describe_key(state_, c.code);
    ASSERT_TRUE(press) << c.key;
    EXPECT_EQ(press->key, c.key);
    EXPECT_EQ(press->text, c.text) << c.key;
    EXPECT_EQ(press->mods, 0) << c.key;
  }
}

TEST_F(KeyNamesTest, ModifiersAreHeldNotPressed) {
  for (const xkb_keycode_t m : {kShift, kCtrl, kAlt, kSuper, kCaps})
    EXPECT_FALSE(describe_key(state_, m)) << m;

  down(kShift);
  auto shifted = describe_key(state_, kP);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->key, "P");
  EXPECT_EQ(shifted->text, "P");  // Shift alone still types
  EXPECT_EQ(shifted->mods, source::kModShift);
  down(kCtrl);
  auto combo = describe_key(state_, kP);
  ASSERT_TRUE(combo);
  EXPECT_EQ(source::key_label(*combo), "Ctrl+Shift+P");
  EXPECT_EQ(combo->text, "");  // a command, not typing
  up(kShift);
  auto ctrl = describe_key(state_, kE);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(source::key_label(*ctrl), "Ctrl+E");  // upper case, as menus write it
  up(kCtrl);
  down(kAlt);
  EXPECT_EQ(source::key_label(*describe_key(state_, kReturn)), "Alt+Enter");
  up(kAlt);
  down(kSuper);
  EXPECT_EQ(source::key_label(*describe_key(state_, kA)), "Super+A");
  up(kSuper);
  EXPECT_EQ(source::key_label(*describe_key(state_, kA)), "a");
}

}  // namespace
}  // namespace velmora::platform::x11
#endif
