// File names that work here but not on every system a vault travels to
// (Windows, macOS, cloud folders): warned about, never refused.
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;
const FORBIDDEN = /[\\:*?"<>|]/;
const MAX_NAME_BYTES = 255;

export function nameWarnings(name: string): string[] {
  const out: string[] = [];
  if (name.includes("/")) out.push("名称里不能有斜杠“/”，它会被当作文件夹。");
  if (FORBIDDEN.test(name)) out.push("名称里的 \\ : * ? \" < > | 在 Windows 上不能用于文件名。");
  if (/[. ]$/.test(name)) out.push("以句点或空格结尾的名称在 Windows 上会被改掉。");
  if (RESERVED.test(name.trim())) out.push(`“${name.trim()}”是 Windows 保留的名称，在那里无法创建。`);
  if (/[\u0000-\u001f]/.test(name)) out.push("名称里有控制字符，很多系统无法显示或同步。");
  if (new TextEncoder().encode(name).length > MAX_NAME_BYTES) out.push("名称太长，超过了大多数系统允许的 255 字节。");
  return out;
}
