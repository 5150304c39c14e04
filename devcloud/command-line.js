'use strict';
// What devcloud's HTTPS programs share when run on their own: options, the test CA's folder,
// the listening line, and ending with the parent.
const path = require('path');

function option(args, name, def) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
}

function certDirOption(args) {
  return option(args, '--cert-dir', process.env.TAVRIX_BUILD_DIR
    ? path.join(process.env.TAVRIX_BUILD_DIR, 'test-ca') : path.join(__dirname, '..', 'build', 'test-ca'));
}

// Listens on 127.0.0.1 and prints {"port":N} once listening.
function listenAndAnnounce(server, args) {
  server.listen(Number(option(args, '--port', '0')), '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
}

// A closed stdin means the test or script that started the program is gone.
function endWithStdin() {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}

module.exports = { option, certDirOption, listenAndAnnounce, endWithStdin };
