// Ombrix's GNOME Shell extension: the window list, activation, the focus and
// text for Ombrix scripts, as one D-Bus object on the session bus
// (org.ombrix.Shell at /org/ombrix/Shell). Keys do not go through here:
// Ombrix sends them through Mutter's RemoteDesktop.
//
// The object answers only what a script needs: the titles of the normal
// windows, activating one of them, which one has the focus, the keyboard
// layout, and text committed into the focused window when, and only when,
// it is the window the caller names (checked here, inside the compositor,
// as the text goes). It evaluates nothing and reads no window's contents.
// Any process of the user's session bus may call it: the same processes
// that may already send keys through RemoteDesktop.
'use strict';

const { Gio, GLib } = imports.gi;
const Main = imports.ui.main;
const KeyboardManager = imports.misc.keyboardManager;

const INTERFACE = `<node>
  <interface name="org.ombrix.Shell1">
    <method name="ListWindows">
      <arg type="a(tsu)" direction="out" name="windows"/>
    </method>
    <method name="Activate">
      <arg type="t" direction="in" name="window"/>
      <arg type="b" direction="out" name="focused"/>
    </method>
    <method name="Focus">
      <arg type="t" direction="out" name="window"/>
      <arg type="t" direction="out" name="root"/>
      <arg type="u" direction="out" name="pid"/>
      <arg type="b" direction="out" name="text"/>
    </method>
    <method name="Commit">
      <arg type="t" direction="in" name="window"/>
      <arg type="s" direction="in" name="text"/>
      <arg type="u" direction="out" name="result"/>
    </method>
    <method name="KeysDone"/>
    <method name="Keyboard">
      <arg type="s" direction="out" name="layouts"/>
      <arg type="s" direction="out" name="variants"/>
      <arg type="s" direction="out" name="options"/>
      <arg type="u" direction="out" name="group"/>
    </method>
    <signal name="FocusChanged">
      <arg type="t" name="window"/>
      <arg type="t" name="root"/>
      <arg type="u" name="pid"/>
    </signal>
    <signal name="KeyboardChanged"/>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

const VERSION = 1;
const ACTIVATE_WAIT_MS = 1000; // Activate waits so long for the focus
const TEXT_WAIT_MS = 300; // and then so long for the window to take input-method text
// Commit's results.
const COMMITTED = 0, NOT_TARGET = 1, NO_INPUT_METHOD = 2, TOO_LONG = 3;
// Text longer than this in one commit reaches the program as one Wayland
// message, which may not exceed 4 KB: the caller sends smaller pieces.
const MAX_COMMIT_BYTES = 2048;
const SURROUNDING_WAIT_MS = 200; // for a program to report its text after a commit
const KEYS_WAIT_MS = 100; // and after keys

// The windows a script may see: normal windows and dialogs, on every
// workspace, the most recently used first (minimised ones included).
function listed() {
    return global.display.get_tab_list(imports.gi.Meta.TabList.NORMAL_ALL, null);
}

function findWindow(id) {
    for (const actor of global.get_window_actors()) {
        const window = actor.get_meta_window();
        if (window && window.get_id() === id)
            return window;
    }
    return null;
}

// The window at the top of a dialog's chain of parents.
function rootOf(window) {
    for (let depth = 0; depth < 64; ++depth) {
        const parent = window.get_transient_for();
        if (!parent)
            break;
        window = parent;
    }
    return window;
}

// Whether keys and text given now reach `id` or another window of its
// program (a dialog it opened): the rule Ombrix keeps on every desktop.
function focusReaches(id) {
    const focus = global.display.focus_window;
    if (!focus)
        return false;
    if (focus.get_id() === id || rootOf(focus).get_id() === id)
        return true;
    const target = findWindow(id);
    return target !== null && target.get_pid() > 0 && target.get_pid() === focus.get_pid();
}

class OmbrixShell {
    constructor() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._signals = [];
        this._noText = new Set(); // windows that took no input-method text after activation
    }

    get Version() {
        return VERSION;
    }

    ListWindows() {
        return listed().map(w => [w.get_id(), w.get_title() || '', w.get_pid() > 0 ? w.get_pid() : 0]);
    }

    // Activates the window and answers once it has the focus. Leaving the
    // overview (where the shell starts) gives the focus to the top window
    // when the overview has gone: the focus counts only from then on, and
    // the window is activated once more if it lost it there.
    ActivateAsync([id], invocation) {
        const window = findWindow(id);
        if (!window) {
            invocation.return_value(new GLib.Variant('(b)', [false]));
            return;
        }
        const settled = () => !Main.overview.visible && !Main.overview.animationInProgress;
        const handlers = [];
        let timeout = 0, idle = 0, again = true, done = false, waiting = false;
        const finish = focused => {
            if (done)
                return;
            done = true;
            for (const [object, handler] of handlers)
                object.disconnect(handler);
            handlers.length = 0;
            if (timeout)
                GLib.source_remove(timeout);
            if (idle)
                GLib.source_remove(idle);
            timeout = idle = 0;
            invocation.return_value(new GLib.Variant('(b)', [focused]));
        };
        // A program that takes input-method text says so a moment after it
        // gets the focus: wait for that too (once per window that does not),
        // so that the caller knows.
        const awaitText = () => {
            let waited = 0;
            const ready = () => Main.inputMethod.currentFocus !== null || this._noText.has(id);
            if (ready()) {
                finish(focusReaches(id));
                return;
            }
            timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 10, () => {
                waited += 10;
                if (!ready() && waited < TEXT_WAIT_MS)
                    return GLib.SOURCE_CONTINUE;
                timeout = 0;
                if (!ready())
                    this._noText.add(id);
                finish(focusReaches(id));
                return GLib.SOURCE_REMOVE;
            });
        };
        const check = () => {
            if (done || waiting || !settled())
                return;
            if (focusReaches(id)) {
                waiting = true;
                for (const [object, handler] of handlers)
                    object.disconnect(handler);
                handlers.length = 0;
                if (timeout)
                    GLib.source_remove(timeout);
                awaitText();
            } else if (again && findWindow(id)) {
                again = false;
                Main.activateWindow(window, global.get_current_time());
            }
        };
        handlers.push([global.display, global.display.connect('notify::focus-window', check)]);
        handlers.push([Main.overview, Main.overview.connect('hidden', () => {
            if (!idle) {
                idle = GLib.idle_add(GLib.PRIORITY_LOW, () => {
                    idle = 0;
                    check();
                    return GLib.SOURCE_REMOVE;
                });
            }
        })]);
        timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, ACTIVATE_WAIT_MS, () => {
            timeout = 0;
            finish(settled() && focusReaches(id));
            return GLib.SOURCE_REMOVE;
        });
        Main.activateWindow(window, global.get_current_time());
        check();
    }

    _focus() {
        const focus = global.display.focus_window;
        if (!focus)
            return [0, 0, 0, false];
        return [focus.get_id(), rootOf(focus).get_id(), Math.max(focus.get_pid(), 0),
            Main.inputMethod.currentFocus !== null];
    }

    Focus() {
        return this._focus();
    }

    // Commits the text into the focused window if it is the one named (0:
    // whatever has the focus), and answers once the program has taken it:
    // when it reports its text around the cursor again. A program that
    // takes a commit while its last report is on its way, or a second
    // commit before Mutter's `done` for the first, loses text. A program
    // that does not report its text is given SURROUNDING_WAIT_MS once, and
    // from then on (for that window) an answer after Mutter's `done`.
    CommitAsync([id, text], invocation) {
        const answer = result => invocation.return_value(new GLib.Variant('(u)', [result]));
        const focus = global.display.focus_window;
        if (id !== 0 && !focusReaches(id)) {
            answer(NOT_TARGET);
            return;
        }
        if (Main.inputMethod.currentFocus === null || !focus) {
            answer(NO_INPUT_METHOD);
            return;
        }
        if (new TextEncoder().encode(text).length > MAX_COMMIT_BYTES) {
            answer(TOO_LONG);
            return;
        }
        let handler = 0, timeout = 0;
        const finish = () => {
            if (handler)
                Main.inputMethod.disconnect(handler);
            if (timeout)
                GLib.source_remove(timeout);
            handler = timeout = 0;
            this._answer(invocation, new GLib.Variant('(u)', [COMMITTED]));
        };
        if (this._silentWindow !== focus.get_id()) {
            handler = Main.inputMethod.connect('surrounding-text-set', finish);
            timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, SURROUNDING_WAIT_MS, () => {
                timeout = 0;
                this._silentWindow = focus.get_id();
                finish();
                return GLib.SOURCE_REMOVE;
            });
        }
        Main.inputMethod.commit(text);
        if (!handler)
            finish();
    }

    // Answers once keys the caller has just sent (through RemoteDesktop)
    // have reached the program, as far as it tells: keys go through the
    // input method (IBus) and come out later, and text committed after them
    // must not overtake them. A key that changes the text or the cursor
    // (Enter, Tab, Backspace, arrows) makes the program report its text
    // again; for one that does not (or whose report came first), the
    // answer comes after KEYS_WAIT_MS.
    KeysDoneAsync(params, invocation) {
        if (Main.inputMethod.currentFocus === null) {
            this._answer(invocation, null);
            return;
        }
        let handler = 0, timeout = 0;
        const finish = () => {
            Main.inputMethod.disconnect(handler);
            if (timeout)
                GLib.source_remove(timeout);
            timeout = 0;
            this._answer(invocation, null);
        };
        handler = Main.inputMethod.connect('surrounding-text-set', finish);
        timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, KEYS_WAIT_MS, () => {
            timeout = 0;
            finish();
            return GLib.SOURCE_REMOVE;
        });
    }

    // Answers a call after what the main loop has queued (Mutter's `done`
    // for a commit among it).
    _answer(invocation, value) {
        GLib.idle_add(GLib.PRIORITY_LOW, () => {
            invocation.return_value(value);
            return GLib.SOURCE_REMOVE;
        });
    }

    Keyboard() {
        const manager = KeyboardManager.getKeyboardManager();
        const keymap = manager._currentKeymap;
        const group = manager.currentLayout ? manager.currentLayout.groupIndex : 0;
        if (!keymap)
            return ['us', '', '', group];
        return [keymap.layouts, keymap.variants, keymap.options, group];
    }

    _focusChanged() {
        const [window, root, pid] = this._focus();
        this._object.emit_signal('FocusChanged', new GLib.Variant('(ttu)', [window, root, pid]));
    }

    enable() {
        this._signals.push([global.display,
            global.display.connect('notify::focus-window', () => this._focusChanged())]);
        for (const name of ['keymap-changed', 'keymap-layout-group-changed']) {
            this._signals.push([global.backend, global.backend.connect(name,
                () => this._object.emit_signal('KeyboardChanged', null))]);
        }
        this._object.export(Gio.DBus.session, '/org/ombrix/Shell');
        this._name = Gio.DBus.session.own_name('org.ombrix.Shell', Gio.BusNameOwnerFlags.NONE,
            null, null);
    }

    disable() {
        for (const [object, id] of this._signals)
            object.disconnect(id);
        this._signals = [];
        if (this._name)
            Gio.DBus.session.unown_name(this._name);
        this._name = 0;
        this._object.unexport();
    }
}

function init() {
    return new OmbrixShell();
}
