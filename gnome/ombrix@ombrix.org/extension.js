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
// Commit's results.
const COMMITTED = 0, NOT_TARGET = 1, NO_INPUT_METHOD = 2, TOO_LONG = 3;
// Text longer than this in one commit reaches the program as one Wayland
// message, which may not exceed 4 KB: the caller sends smaller pieces.
const MAX_COMMIT_BYTES = 2048;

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
    }

    get Version() {
        return VERSION;
    }

    ListWindows() {
        return listed().map(w => [w.get_id(), w.get_title() || '', w.get_pid() > 0 ? w.get_pid() : 0]);
    }

    ActivateAsync([id], invocation) {
        const window = findWindow(id);
        if (!window) {
            invocation.return_value(new GLib.Variant('(b)', [false]));
            return;
        }
        if (focusReaches(id)) {
            invocation.return_value(new GLib.Variant('(b)', [true]));
            return;
        }
        let timeout = 0, handler = 0;
        const finish = focused => {
            if (handler)
                global.display.disconnect(handler);
            if (timeout)
                GLib.source_remove(timeout);
            handler = timeout = 0;
            invocation.return_value(new GLib.Variant('(b)', [focused]));
        };
        handler = global.display.connect('notify::focus-window', () => {
            if (focusReaches(id))
                finish(true);
        });
        timeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, ACTIVATE_WAIT_MS, () => {
            timeout = 0;
            finish(focusReaches(id));
            return GLib.SOURCE_REMOVE;
        });
        Main.activateWindow(window, global.get_current_time());
    }

    Focus() {
        const focus = global.display.focus_window;
        if (!focus)
            return [0, 0, 0, false];
        return [focus.get_id(), rootOf(focus).get_id(), Math.max(focus.get_pid(), 0),
            Main.inputMethod.currentFocus !== null];
    }

    Commit(id, text) {
        if (!focusReaches(id))
            return NOT_TARGET;
        if (Main.inputMethod.currentFocus === null)
            return NO_INPUT_METHOD;
        if (new TextEncoder().encode(text).length > MAX_COMMIT_BYTES)
            return TOO_LONG;
        Main.inputMethod.commit(text);
        return COMMITTED;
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
        const [window, root, pid] = this.Focus();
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
