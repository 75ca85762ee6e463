import { describe, expect, it } from 'vitest';
import { mediaAddress } from './media';

describe('media addresses', () => {
  it.each([
    ['/home/u/a b.png', '/_media/?path=%2Fhome%2Fu%2Fa%20b.png'],
    ['/_media/?path=%2Fx', '/_media/?path=%2Fx'],
    ['blob:http://127.0.0.1/1', 'blob:http://127.0.0.1/1'],
    ['data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['https://example.com/x.png', ''],
    ['file:///etc/passwd', ''],
    ['javascript:alert(1)', ''],
    ['C:\\Users\\a.png', '/_media/?path=C%3A%5CUsers%5Ca.png'],
  ])('shows %s as %s', (value, address) => {
    expect(mediaAddress(value)).toBe(address);
  });
});
