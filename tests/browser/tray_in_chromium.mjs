// node tray_in_chromium.mjs <driver> <gallery> <out> <chromium>
//
// The tray's page of the posix browser host in headless Chromium, driven by
// playwright-core as a person would use it: the icon animates its frames; a
// left or right press on it opens the menu (a release does not); the menu
// shows the items, check marks, the disabled item and the language submenu
// the driver's tray was given; a chosen item reaches the tray (the driver
// prints "tray <id>"); a menu changed by the program (a language switch, a
// check mark) is shown without reloading. Screenshots to <out>/screenshots.
// Prints "N passed, N failed"; exits 1 when a check failed.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const [driverPath, gallery, out, chromiumPath] = process.argv.slice(2);
const WAIT = 20000; // every wait on the host, the driver or the browser

let passed = 0;
let failed = 0;
function check(ok, what, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${what}${detail ? ": " + detail : ""}`);
  }
  return ok;
}

// The driver: requests on stdin, answers and events on stdout.
class Driver {
  constructor(program, folder) {
    this.child = spawn(program, [folder], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = new Map();
    this.events = [];
    this.eventWaiter = null;
    this.count = 0;
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the driver gave no tray address")), WAIT);
      this.child.on("exit", (code) => reject(new Error(`the driver ended (${code})`)));
      this.lines.on("line", (line) => {
        const [word, a] = line.split(" ");
        if (word === "tray" && a.startsWith("http")) {
          this.trayUrl = a;
          clearTimeout(timer);
          resolve();
        } else if (word === "ok" || word === "error") {
          const done = this.waiting.get(Number(a));
          this.waiting.delete(Number(a));
          if (done) done(word === "ok");
        } else if (word === "tray" || word === "command") {
          this.events.push(`${word} ${a}`);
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

async function waitUntil(page, fn, arg, what) {
  return page.waitForFunction(fn, arg, { timeout: WAIT }).then(
    () => check(true),
    () => check(false, what),
  );
}

const isOpen = (page) => page.evaluate(() => document.documentElement.getAttribute("data-open") === "1");

// The menu as the page shows it: one entry per item, in order.
function shownMenu(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#menu > .item, #menu > .sep, #menu > .sub > .item")].map((el) => {
      if (el.classList.contains("sep")) return "---";
      const sub = el.parentElement.classList.contains("sub") ? "  " : "";
      const marks = (el.getAttribute("aria-checked") === "true" ? "[x] " : "") + (el.disabled ? "(off) " : "");
      return `${sub}${marks}${el.textContent}${el.getAttribute("data-id") ? " #" + el.getAttribute("data-id") : ""}`;
    }),
  );
}

function expectedMenu(l, autoMark, neverMark) {
  return [
    `${autoMark ? "[x] " : ""}${l}:Check for updates automatically #40005`,
    `${l}:Check for updates now #40006`,
    `${neverMark ? "[x] " : ""}${l}:Never check for updates #40007`,
    "---",
    `${l}:Language`,
    `  ${l}:English #40011`,
    `  ${l}:Francais #40012`,
    `  ${l}:Deutsch #40027`,
    `  (off) ${l}:Nihongo #40013`,
    `${l}:About #3500`,
    `${l}:Exit #3501`,
  ];
}

let driver = null;

async function main() {
  fs.mkdirSync(path.join(out, "screenshots"), { recursive: true });
  driver = new Driver(driverPath, gallery);
  await driver.ready;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
    timeout: 60000,
  });
  const context = await browser.newContext({ viewport: { width: 240, height: 340 } });
  const page = await context.newPage();
  await page.goto(driver.trayUrl, { timeout: WAIT });
  await waitUntil(page, () => document.querySelectorAll("#menu .item").length > 0, null, "the menu arrives");
  await waitUntil(page, () => document.documentElement.getAttribute("data-shown") === "1", null, "the icon is shown");
  check((await page.getAttribute("#icon", "title")) === "Kelva Updater", "the tooltip");

  // The icon steps through its two frames, each with its picture.
  await waitUntil(page, () => {
    const seen = (window.__frames = window.__frames || new Set());
    const img = document.getElementById("frame");
    if (img.complete && img.naturalWidth > 0) seen.add(document.documentElement.getAttribute("data-frame"));
    return seen.has("0") && seen.has("1");
  }, null, "the icon animates both frames");

  // A release alone does not open the menu; a left press does, a second
  // press closes it, a right press opens it.
  check(!(await isOpen(page)), "the menu starts closed");
  await page.dispatchEvent("#icon", "mouseup", { button: 0 });
  check(!(await isOpen(page)), "a release does not open the menu");
  await page.click("#icon");
  check(await isOpen(page), "a left press opens the menu");
  check(await page.isVisible("#menu"), "the open menu is visible");
  // The language submenu opens on its item.
  await page.click("#menu > .item[aria-haspopup]");
  const shown = await shownMenu(page);
  const want = expectedMenu("english", false, true);
  check(JSON.stringify(shown) === JSON.stringify(want), "the menu as given", JSON.stringify(shown));
  check(
    (await page.$$eval("#menu u", (us) => us.map((u) => u.textContent).join(""))) === "anNLAx",
    "the access keys are underlined",
  );
  await page.screenshot({ path: path.join(out, "screenshots", "tray-english-open.png") });
  await page.click("#icon");
  check(!(await isOpen(page)), "a second press closes the menu");
  await page.click("#icon", { button: "right" });
  check(await isOpen(page), "a right press opens the menu");

  // Choosing: each kind of item reaches the tray, and the menu closes.
  for (const id of [40006, 40005, 40007, 3500, 40027, 3501]) {
    if (!(await isOpen(page))) await page.click("#icon");
    const item = `#menu .item[data-id="${id}"]`;
    if (!(await page.isVisible(item))) await page.click("#menu > .item[aria-haspopup]");
    await page.click(item);
    const event = await driver.nextEvent();
    check(event === `tray ${id}`, `item ${id} chosen`, String(event));
    check(!(await isOpen(page)), `the menu closes after ${id}`);
  }
  // The disabled item cannot be chosen.
  await page.click("#icon");
  if (!(await page.isVisible('#menu .item[data-id="40013"]'))) await page.click("#menu > .item[aria-haspopup]");
  await page.click('#menu .item[data-id="40013"]', { force: true, timeout: WAIT });
  // A command that follows arrives first: nothing came from the disabled one.
  await page.click('#menu .item[data-id="40006"]');
  const next = await driver.nextEvent();
  check(next === "tray 40006", "the disabled item sends nothing", String(next));

  // The program rebuilds the menu (a language switch) and sets marks: the
  // open page follows.
  await driver.request("traymenu german");
  await driver.request("traycheck 40005 on");
  await driver.request("traycheck 40007 off");
  await waitUntil(
    page,
    () => {
      const a = document.querySelector('#menu .item[data-id="40005"]');
      return a && a.textContent.startsWith("german:") && a.getAttribute("aria-checked") === "true";
    },
    null,
    "the rebuilt menu is shown",
  );
  await page.click("#icon");
  await page.click("#menu > .item[aria-haspopup]");
  const rebuilt = await shownMenu(page);
  check(
    JSON.stringify(rebuilt) === JSON.stringify(expectedMenu("german", true, false)),
    "the rebuilt menu",
    JSON.stringify(rebuilt),
  );
  await page.screenshot({ path: path.join(out, "screenshots", "tray-german-open.png") });
  check(driver.events.length === 0, "no other event", JSON.stringify(driver.events));

  await browser.close();
  await driver.end();
  console.log(`screenshots in ${path.join(out, "screenshots")}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e && e.stack ? e.stack : e}`);
  if (driver) driver.child.kill("SIGKILL");
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
