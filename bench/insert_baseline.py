#!/usr/bin/env python3
"""What a user would script instead: the same schema filled with sqlite3's executemany.

insert_baseline.py DIR ROWS.tsv ROUNDS -> prints "median <frames/s>"
"""
import os, shutil, sqlite3, statistics, sys, time, uuid

SCHEMA = """
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE video_chunks (id TEXT PRIMARY KEY, filePath TEXT NOT NULL UNIQUE, startTimestamp INTEGER NOT NULL,
  endTimestamp INTEGER NOT NULL, displayId INTEGER NOT NULL, fileSize INTEGER NOT NULL DEFAULT 0,
  frameCount INTEGER NOT NULL DEFAULT 0, createdAt INTEGER NOT NULL);
CREATE TABLE frames (id TEXT PRIMARY KEY, videoChunkId TEXT NOT NULL REFERENCES video_chunks(id) ON DELETE CASCADE,
  timestampOffsetMs INTEGER NOT NULL, timestamp INTEGER NOT NULL, appName TEXT, windowTitle TEXT, url TEXT,
  displayId INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, extractedText TEXT,
  activityCategory TEXT, windowId INTEGER, windowFrame TEXT, isFrontmostWindow BOOLEAN NOT NULL DEFAULT 0,
  visibleWindows TEXT, createdAt INTEGER NOT NULL);
CREATE INDEX frames_on_videoChunkId ON frames(videoChunkId);
CREATE INDEX frames_on_timestamp ON frames(timestamp);
CREATE INDEX frames_on_appName ON frames(appName);
CREATE INDEX frames_on_activityCategory ON frames(activityCategory);
CREATE INDEX idx_frames_chunk_offset ON frames(videoChunkId, timestampOffsetMs);
CREATE VIRTUAL TABLE frames_fts USING fts5(extractedText, appName, windowTitle, url, content='frames',
  content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER frames_ai AFTER INSERT ON frames BEGIN
  INSERT INTO frames_fts(rowid, extractedText, appName, windowTitle, url)
  VALUES (NEW.rowid, COALESCE(NEW.extractedText, ''), NEW.appName, NEW.windowTitle, NEW.url);
END;
"""

def main():
    d, rows_path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    con = sqlite3.connect(os.path.join(d, "kavio.db"), isolation_level=None)
    con.executescript(SCHEMA)
    con.execute("PRAGMA foreign_keys=ON")
    base = [line.rstrip("\n").split("\t") for line in open(rows_path)]
    chunk = base[0][1]
    con.execute("INSERT INTO video_chunks VALUES (?, 'x.mov', 0, 0, 1, 0, 0, 0)", (chunk,))
    rates = []
    for r in range(rounds):
        rows = [(str(uuid.uuid4()).upper(), b[1], int(b[2]), int(b[3]) + r * 10000, b[4], b[5], b[6] or None, 1,
                 1920, 1080, b[7], None, None, None, 0, "[]", 0) for b in base]
        t0 = time.perf_counter()
        con.execute("BEGIN")
        con.executemany("INSERT INTO frames VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
        con.execute("COMMIT")
        rates.append(len(rows) / (time.perf_counter() - t0))
    print("median %.0f" % statistics.median(rates))

main()
