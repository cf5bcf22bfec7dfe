// node host_in_chromium.mjs <driver> <gallery> <out> <chromium>
//
// Headless Chromium, driven by playwright-core, talks to the posix browser
// host the way a person's Chromium window does: it opens the shell pages of
// the main and the About window, the driver (kelva-browser-host-driver) asks
// the windows to show the gallery's pages and to fade, and every control of
// every page is clicked. The host must deliver exactly the commands the
// gallery's manifest gives for each page file. A page of its own checks the
// "app:" address rule on every way a page can navigate (link, form, script,
// nested frame). Screenshots of each window's pages go to <out>/screenshots.
// Prints "N passed, N failed"; exits 1 when a check failed.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const [driverPath, gallery, out, chromiumPath] = process.argv.slice(2);
const WAIT = 20000; // every wait on the host, the driver or the browser
// Languages whose every control is clicked; every language is photographed.
const CLICKED = (process.env.KELVA_BROWSER_LANGUAGES || "english,german").split(",");

let passed = 0;
let failed = 0;
let clicked = 0;
let disabled = 0;
function check(ok, what, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${what}${detail ? ": " + detail : ""}`);
  }
  return ok;
}

// --- the driver: requests on stdin, answers and events on stdout ---
class Driver {
  constructor(program, folder) {
    this.child = spawn(program, [folder], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = new Map(); // request number -> resolve
    this.events = [];
    this.eventWaiter = null;
    this.urls = {};
    this.count = 0;
    this.ready = new Promise((resolve, reject) => {
      this.child.on("exit", (code) => reject(new Error(`the driver ended (${code})`)));
      this.lines.on("line", (line) => {
        const [word, a, b] = line.split(" ");
        if (word === "main" || word === "about") {
          this.urls[word] = a;
          if (this.urls.main && this.urls.about) resolve();
        } else if (word === "ok" || word === "error") {
          const done = this.waiting.get(Number(a));
          this.waiting.delete(Number(a));
          if (done) done(word === "ok");
        } else if (word === "command" || word === "close") {
          this.events.push(word === "command" ? { window: a, command: Number(b) } : { window: a, close: true });
          if (this.eventWaiter) this.eventWaiter();
        }
      });
    });
  }
  request(text) {
    const n = ++this.count;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to "${text}"`)), WAIT);
      this.waiting.set(n, (ok) => {
        clearTimeout(timer);
        ok ? resolve() : reject(new Error(`refused: "${text}"`));
      });
      this.child.stdin.write(text + "\n");
    });
  }
  // The next event, or null after `ms`.
  async nextEvent(ms = WAIT) {
    const end = Date.now() + ms;
    while (this.events.length === 0) {
      const left = end - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.eventWaiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.eventWaiter = null;
    }
    return this.events.shift();
  }
  async end() {
    this.child.stdin.end();
    await new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve();
      const timer = setTimeout(() => {
        this.child.kill("SIGKILL");
        resolve();
      }, WAIT);
      this.child.on("exit", () => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
}

// --- one shell page per window ---
async function openShell(browser, url, width, height) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await page.goto(url, { timeout: WAIT });
  return page;
}

// Shows `file` in the window and waits until the shell's frame has it.
async function show(driver, shells, window, file) {
  const page = shells[window];
  const before = Number((await page.getAttribute("html", "data-loads")) ?? -1);
  await driver.request(`display ${window} ${file}`);
  await page.waitForFunction(
    (n) => Number(document.documentElement.getAttribute("data-loaded") ?? -1) > n,
    before,
    { timeout: WAIT },
  );
  return (await page.$("#page")).contentFrame();
}

// Marks every control of the frame's document that navigates to "app:" and
// says how to set it off: a link, a script (onclick), or a form's submit.
async function markControls(frame) {
  return frame.evaluate(() => {
    const found = [];
    const app = /^\s*app:/i;
    let n = 0;
    // A disabled control cannot be clicked; the number in its markup is
    // noted instead.
    const mark = (el, kind) => {
      el.setAttribute("data-kelva-control", String(n));
      const m = /app:[ \t]*(\d*)/i.exec(el.getAttribute("href") || el.getAttribute("onclick") || el.getAttribute("action") ||
        (el.form && el.form.getAttribute("action")) || "");
      found.push({ n: n++, kind, disabled: !!el.disabled, markup: m ? Number(m[1] || 0) : null });
    };
    for (const el of document.querySelectorAll("a[href], area[href]")) {
      if (app.test(el.getAttribute("href"))) mark(el, "link");
    }
    for (const el of document.querySelectorAll("[onclick]")) {
      if (/app:/i.test(el.getAttribute("onclick"))) mark(el, "script");
    }
    for (const form of document.querySelectorAll("form[action]")) {
      if (!app.test(form.getAttribute("action"))) continue;
      const submit = form.querySelector("input[type=submit], input[type=image], button:not([type=button])");
      mark(submit || form, submit ? "submit" : "form");
    }
    return found;
  });
}

// Sets the control off as a person would where it can be seen (a real
// mouse click); a control of a hidden layer is clicked by script.
async function press(frame, control) {
  const handle = await frame.$(`[data-kelva-control="${control.n}"]`);
  if (control.kind === "form") return handle.evaluate((form) => form.requestSubmit());
  if (await handle.isVisible()) {
    await handle.click({ timeout: WAIT, noWaitAfter: true });
  } else {
    await handle.evaluate((el) => el.click());
  }
}

function readManifest() {
  const rows = [];
  for (const line of fs.readFileSync(path.join(gallery, "pages.tsv"), "utf8").split("\n")) {
    if (!line.trim() || line.startsWith("#")) continue;
    const [language, page, file, commands] = line.split("\t");
    rows.push({ language, page, file, commands: (commands || "").split(",").filter(Boolean).map(Number) });
  }
  return rows;
}

// A page that navigates to "app:" addresses in every way a page can, with
// the address rule's edge cases.
function writeRulesPage(folder) {
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(
    path.join(folder, "rules.htm"),
    `<!DOCTYPE html><html><body>
<a id="upper" href="APP:5">APP:5</a>
<a id="empty" href="app:">app:</a>
<a id="blank" href="app: 12x">app: 12x</a>
<a id="tab" href="app:\t\t7">tab</a>
<a id="http" href="http://example.invalid/" target="_blank">http</a>
<input id="script" type="button" value="script" onclick="location.href='App:31'">
<form action="app:42" method="post"><input id="submit" type="submit" value="submit"></form>
<form id="quiet" action="app:43"></form>
<input id="scriptsubmit" type="button" value="form.submit" onclick="document.getElementById('quiet').submit()">
<iframe name="inner" src="inner.htm" width="300" height="80"></iframe>
<a id="last" href="app:99">last</a>
</body></html>`,
  );
  fs.writeFileSync(
    path.join(folder, "inner.htm"),
    `<!DOCTYPE html><html><body>
<a id="nested" href="app:61">nested</a>
<input id="parent" type="button" value="parent" onclick="parent.location.href='app:62'">
<a id="top" href="app:63" target="_top">top</a>
</body></html>`,
  );
}

async function main() {
  fs.mkdirSync(path.join(out, "screenshots"), { recursive: true });
  const driver = new Driver(driverPath, gallery);
  await driver.ready;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
    timeout: 60000,
  });
  const shells = {
    main: await openShell(browser, driver.urls.main, 705, 435),
    about: await openShell(browser, driver.urls.about, 390, 300),
  };
  for (const w of ["main", "about"]) {
    await driver.request(`fade ${w} in 0`);
  }

  // The address rule, on every way of navigating.
  const rules = path.join(gallery, "browser-host-rules");
  writeRulesPage(rules);
  const rulesFile = path.join(rules, "rules.htm");
  const cases = [
    ["upper", null, 5],
    ["empty", null, 0],
    ["blank", null, 12],
    ["tab", null, 7],
    ["script", null, 31],
    ["submit", null, 42],
    ["scriptsubmit", null, 43],
    ["nested", "inner", 61],
    ["parent", "inner", 62],
    ["top", "inner", 63],
  ];
  for (const [id, frameName, expected] of cases) {
    const frame = await show(driver, shells, "main", rulesFile);
    const target = frameName ? frame.childFrames().find((f) => f.name() === frameName) : frame;
    await target.click(`#${id}`, { timeout: WAIT, noWaitAfter: true });
    const event = await driver.nextEvent();
    check(event && event.window === "main" && event.command === expected, `rule ${id}`,
      `expected command ${expected}, got ${JSON.stringify(event)}`);
  }
  // The frame in which the navigation happened is left empty.
  {
    const frame = await show(driver, shells, "main", rulesFile);
    await frame.click("#upper", { timeout: WAIT, noWaitAfter: true });
    const event = await driver.nextEvent();
    check(event && event.command === 5, "rule upper, again", JSON.stringify(event));
  }
  await shells.main.waitForFunction(
    () => document.getElementById("page").contentWindow.location.href === "about:blank", null, { timeout: WAIT },
  ).then(() => check(true), () => check(false, "the frame of a command shows about:blank"));
  // An outside address sends nothing: the next command is the one after it.
  {
    const frame = await show(driver, shells, "main", rulesFile);
    const popup = shells.main.context().waitForEvent("page", { timeout: WAIT }).catch(() => null);
    await frame.click("#http", { timeout: WAIT, noWaitAfter: true });
    const opened = await popup;
    if (opened) await opened.close();
    await frame.click("#last", { timeout: WAIT, noWaitAfter: true });
    const event = await driver.nextEvent();
    check(event && event.command === 99, "an http: link sends no command", JSON.stringify(event));
  }

  // Fading: the shell's frame follows the window's state.
  {
    const opacity = () => shells.main.evaluate(() => getComputedStyle(document.getElementById("page")).opacity);
    await driver.request("fade main out 200");
    await shells.main.waitForFunction(
      () => getComputedStyle(document.getElementById("page")).opacity === "0", null, { timeout: WAIT },
    ).then(() => check(true), async () => check(false, "fade out", `opacity ${await opacity()}`));
    await driver.request("fade main in 200");
    await shells.main.waitForFunction(
      () => getComputedStyle(document.getElementById("page")).opacity === "1", null, { timeout: WAIT },
    ).then(() => check(true), async () => check(false, "fade in", `opacity ${await opacity()}`));
  }

  // Every control of every page file of the clicked languages.
  const rows = readManifest();
  for (const row of rows) {
    const window = row.page === "about" ? "about" : "main";
    const file = path.join(gallery, row.language, row.page, row.file);
    const label = `${row.language}/${row.page}/${row.file}`;
    if (row.file === "tmp.htm") {
      await show(driver, shells, window, file);
      await shells[window].screenshot({ path: path.join(out, "screenshots", `${row.language}-${row.page}.png`) });
    }
    if (!CLICKED.includes(row.language)) continue;
    const controls = await markControls(await show(driver, shells, window, file));
    const sent = [];
    let ok = true;
    for (const control of controls) {
      if (control.disabled) {
        sent.push(control.markup);
        continue;
      }
      const frame = await show(driver, shells, window, file);
      await markControls(frame);
      await press(frame, control);
      const event = await driver.nextEvent();
      if (!event || event.window !== window || event.command === undefined) {
        ok = check(false, label, `control ${control.n} (${control.kind}) sent ${JSON.stringify(event)}`);
        break;
      }
      sent.push(event.command);
    }
    if (!ok) continue;
    const got = [...new Set(sent)].sort((a, b) => a - b);
    const want = [...new Set(row.commands)].sort((a, b) => a - b);
    check(JSON.stringify(got) === JSON.stringify(want), label, `sent {${got}}, the page must send {${want}}`);
    disabled += controls.filter((c) => c.disabled).length;
    clicked += controls.filter((c) => !c.disabled).length;
    check(driver.events.length === 0, `${label}: one command a control`, JSON.stringify(driver.events));
    driver.events.length = 0;
  }

  await browser.close();
  await driver.end();
  console.log(`${clicked} controls clicked, ${disabled} disabled ones read from their markup`);
  console.log(`screenshots in ${path.join(out, "screenshots")}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e && e.stack ? e.stack : e}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
