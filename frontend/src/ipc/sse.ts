// A reader of the text/event-stream format, fed with chunks as they arrive.

export interface SseRecord {
  type: string;
  data: string;
}

export class SseParser {
  private buffer = '';
  private type = '';
  private data: string[] = [];

  push(chunk: string): SseRecord[] {
    this.buffer += chunk;
    const out: SseRecord[] = [];
    for (;;) {
      const match = /\r\n|\r|\n/.exec(this.buffer);
      if (!match) break;
      // A lone "\r" at the end may be the first half of "\r\n": wait for the next chunk.
      if (match[0] === '\r' && match.index === this.buffer.length - 1) break;
      const line = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      const record = this.line(line);
      if (record) out.push(record);
    }
    return out;
  }

  private line(line: string): SseRecord | undefined {
    if (line === '') {
      if (this.data.length === 0) {
        this.type = '';
        return undefined;
      }
      const record = { type: this.type || 'message', data: this.data.join('\n') };
      this.type = '';
      this.data = [];
      return record;
    }
    if (line.startsWith(':')) return undefined;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data.push(value);
    return undefined;
  }
}
