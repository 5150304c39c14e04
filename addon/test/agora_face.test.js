'use strict';
// A lesson over the Agora channel with face beautify on: the real addon and the real beautify
// library, on a private X display, its bundles read from assets/ of the program folder. What
// reaches the library is read from its own log; the glue's steps from the addon's log.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, privateDataDir, collector, until, readLog } = require('./helpers');

const data = privateDataDir();
const settingsFile = process.env.TAVRIX_SETTINGS;
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
settings.agoraAppId = '0123456789abcdef0123456789abcdef';
fs.writeFileSync(settingsFile, JSON.stringify(settings));
// The library reads its bundles from assets/ of the current folder, as beside the client.
process.chdir(path.dirname(addonPath));

const tavrix = require(addonPath);
const agora = require(process.env.AGORA_PROBE);
agora.simulatedDevices();

const events = collector();
tavrix.Interface(events);
tavrix.InitModule('{}');

const faceLog = path.join(data, 'TavrixData/log/qv_beautyface.log');
// The strengths the library was given, in order, as its log lines name them.
const strengths = () => (fs.existsSync(faceLog) ? fs.readFileSync(faceLog, 'utf8') : '')
  .split('\n').map((l) => / (\w+_STRENGTH, value=[\d.]+, nRet=\d+)/.exec(l)).filter(Boolean)
  .map((m) => m[1]);
const glue = () => readLog(data).map((r) => String(r.info));
const has = (type) => (list) => list.some((e) => JSON.parse(e).MsgType === type);

const triplet = (red, smooth, whiten) => [`REDDEN_STRENGTH, value=${red}, nRet=1`,
  `SMOOTH_STRENGTH, value=${smooth}, nRet=1`, `WHITEN_STRENGTH, value=${whiten}, nRet=1`];

test('face beautify over a lesson: the strengths reach the library, which is released on leave',
  async () => {
    assert.ok(process.env.DISPLAY, 'runs under a display');
    tavrix.EnterRoom(JSON.stringify({
      channelType: 1, roomId: 'lesson-face', lessonId: 'L-F', userId: 100000001, roleType: 2, isFace: 1,
    }));
    await events.until(has('join_room_success'));
    await until(() => glue().includes('[agora] face_GlobalInit success '), 'the library set up');
    // The set-up gives the library the lesson's strengths: none set yet, so the defaults.
    await until(() => strengths().length >= 3, 'the first strengths');
    assert.deepStrictEqual(strengths(), triplet('1.00', '5.00', '0.50'));

    // Each level reaches the library on the next frame: red and whitening level / 100,
    // smoothing level / 100 x 6.
    for (const [level, expected] of [[50, triplet('0.50', '3.00', '0.50')],
      [100, triplet('1.00', '6.00', '1.00')]]) {
      const before = strengths().length;
      tavrix.FaceValue(JSON.stringify({ value: level }));
      await until(() => strengths().length >= before + 3, `the strengths of level ${level}`);
      assert.deepStrictEqual(strengths().slice(before), expected);
    }
    const text = fs.readFileSync(faceLog, 'utf8');
    assert.match(text, /checkGL OK!/);
    assert.doesNotMatch(text, /error/);

    tavrix.LeaveRoom();
    await until(() => glue().includes('[agora] face_GlobalUnInit success'), 'the release');
    const log = glue();
    assert.strictEqual(log.filter((l) => l === '[agora] face_GlobalInit success ').length, 1);
    assert.ok(!log.some((l) => /face_GlobalInit error|face_GlobalUnInit error/.test(l)));
    // Released and stopped: a level set now reaches the library no more.
    const count = strengths().length;
    tavrix.FaceValue(JSON.stringify({ value: 20 }));
    await new Promise((r) => setTimeout(r, 300));
    assert.strictEqual(strengths().length, count);
    tavrix.SendClose();
  });
