/*
 * Turns an English sentence reported by a run into its Chinese form by recognising the template it
 * was filled from. A table pairs each English template with a Chinese one; on first use it is
 * compiled into whole-text patterns that capture the placeholders. A lookup takes the fitting row
 * with the most fixed characters and fills its Chinese form with the captured arguments, each of
 * which goes through the same lookup first, because a sentence may contain other engine texts.
 * Along the way a flag is cleared when an argument stays English, so a caller can tell a full
 * translation from a partial one. The compiled table and one word pattern are the only state kept
 * between calls, and neither changes once built.
 */
#include "ui/enginetexts.h"

#include <QRegularExpression>
#include <QVector>

#include <array>

namespace {

// One engine template (as the run fills it: %1, %2 ... lowest number first) and its Chinese form.
struct EngineText
{
    // The placeholders need not start at %1 or run without gaps: "reflection + transmission
    // calibration over %2 points, worst error %3" has no %1. A number used twice demands the same
    // text in both places, so repeat one only where the run fills in the same value.
    const char *english;
    // May use the placeholders in another order than the English, as "*OPC? answered '%1' after
    // the sweep of %2" does by naming %2 first. A number the English has but this form leaves out
    // is dropped silently: the argument is neither shown nor checked for leftover English.
    const char *chinese;
};

// The English must match the run's text character for character, blanks at the start and
// punctuation included, or the row is never found. The position of a row matters only against
// another row with equally many fixed characters that fits the same text. When a QStringLiteral
// sentence is added to the engine, its row belongs here too: the test over the engine's sources
// fails for a text without a complete Chinese form.
const EngineText kEngineTexts[] = {
    // Results of a run that ended well.
    {"%1-port calibration over %2 points, worst error %3", "%1 端口校准，%2 点，最大误差 %3"},
    {"%1-port calibration over %2 points (verification skipped)", "%1 端口校准，%2 点（未校验）"},
    {"reflection + transmission calibration over %2 points, worst error %3", "反射 + 传输校准，%2 点，最大误差 %3"},
    {"reflection + transmission calibration over %2 points (verification skipped)", "反射 + 传输校准，%2 点（未校验）"},
    {"response (thru) calibration %1->%2 over %3 points, worst error %4", "响应（直通）校准 %1→%2，%3 点，最大误差 %4"},
    {"channel %1 skipped: data not updating", "通道 %1 已跳过：数据没有更新"},

    // Short reasons of a run that did not.
    {"stopped", "已停止"},
    {"stopped; a new calibration is stored and not verified; correction is off", "已停止；新校准已保存但未校验；校正已关闭"},
    {"stopped; a new calibration may be stored and is not verified; correction is off",
     "已停止；新校准可能已保存且未校验；校正已关闭"},
    {"stopped; a new calibration is stored and verified; correction is on", "已停止；新校准已保存并已校验；校正已打开"},
    {"stopped; a new calibration is stored and not verified (verification skipped); correction is on",
     "已停止；新校准已保存，未校验（已跳过校验）；校正已打开"},
    {"VNA connection failed", "VNA 连接失败"},
    {"instrument did not identify itself", "仪器没有返回识别信息"},
    {"Quellix open failed", "无法打开 Quellix"},
    {"Quellix disconnected", "Quellix 连接已断开"},
    {"reconnect failed", "重新连接 VNA 失败"},
    {"bad point count", "扫描点数无效"},
    {"bad frequency axis", "频率轴无效"},
    {"bad ports", "端口无效"},
    {"bad channel", "通道无效"},
    {"bad sweep time", "扫描时间无效"},
    {"sweep outside the Quellix coefficient range", "扫描范围超出 Quellix 系数范围"},
    {"no usable port on this channel", "该通道没有可用端口"},
    {"coefficient read failed", "读取 Quellix 系数失败"},
    {"solve failed", "求解失败"},
    {"through solve failed", "直通求解失败"},
    {"through trace incomplete", "直通测量数据不完整"},
    {"through not presented", "Quellix 没有切换到直通"},
    {"channel measures no usable S-parameter", "该通道没有可用的 S 参数"},
    {"response calibration data incomplete", "响应校准数据不完整"},
    {"settings not recorded", "无法记录仪器设置"},
    {"module states not recorded", "无法记录 Quellix 端口状态"},
    {"measurement failed", "测量失败"},
    {"VNA link failed", "VNA 连接中断"},
    {"calibration not saved", "校准没有保存"},
    {"correction not switched on", "校正没有打开"},
    {"calibration saved but did not verify", "校准已保存，但校验没有通过"},

    // ERROR texts, with their advice; the instrument read's among them.
    {"cannot connect to VNA", "无法连接 VNA"},
    {"cannot connect %1", "无法连接 %1"},
    {"cannot connect %1 by SICL-LAN, VXI-11 or socket:%2", "无法通过 SICL-LAN、VXI-11 或 socket:%2 连接 %1"},
    {"not connected", "没有连接"},
    {"the instrument did not answer *IDN?; check the connection and try again", "仪器没有响应 *IDN?；请检查连接后重试"},
    {"cannot open Quellix on %1", "无法在 %1 上打开 Quellix"},
    // The system's reason and the remedy stay as they came.
    {"cannot open Quellix on %1: %2", "无法在 %1 上打开 Quellix：%2"},
    {"the Quellix on %1 was disconnected while %2; the run ends here", "Quellix（%1）在 %2 时断开连接；运行到此结束"},
    {"cannot read FACTORY coefficients for port %1: %2", "无法读取端口 %1 的 FACTORY 系数：%2"},
    {"cannot read THROUGH %1-%2: %3", "无法读取直通 %1-%2 的系数：%3"},
    {"cannot read THROUGH %1-%2: %3; the enhanced-response term is left out",
     "无法读取直通 %1-%2 的系数：%3；省略增强响应项"},
    {"cannot reopen the VNA link with a longer timeout", "无法以更长的超时重新打开 VNA 连接"},
    {"instrument reports %1 sweep points", "仪器报告的扫描点数为 %1"},
    {"instrument reports a sweep time of '%1' s; a run waits for sweeps of 0 to %2 s only",
     "仪器报告的扫描时间为 '%1' 秒；运行只等待 0 到 %2 秒的扫描"},
    {"axis has %1 points, sweep has %2", "频率轴有 %1 个点，扫描有 %2 个点"},
    {"axis point %1 (%2 Hz) is not a finite, ascending frequency", "频率轴第 %1 点（%2 Hz）不是有限且递增的频率"},
    {"no port selected", "没有选择端口"},
    {"port(s) %1 not on this instrument (ports 1-%2); nothing was changed",
     "端口 %1 不在此仪器上（端口 1-%2）；没有做任何改动"},
    {"channel %1 did not answer '%2' (%3); it is not a channel this instrument shows",
     "通道 %1 没有响应 '%2'（%3）；该仪器没有显示此通道"},
    {"the instrument did not answer %1 while its settings were recorded; nothing was changed",
     "记录仪器设置时仪器没有响应 %1；没有做任何改动"},
    {"cannot record %1 (reply '%2'), which the run would change; nothing was changed",
     "无法记录 %1（回复 '%2'），而运行会改动它；没有做任何改动"},
    {"cannot record the Quellix state of port %1 (reply '%2'); nothing was changed",
     "无法记录 Quellix 端口 %1 的状态（回复 '%2'）；没有做任何改动"},
    {"the sweep %1-%2 %5 is outside the Quellix coefficient range %3-%4 %5; narrow the sweep or choose a channel "
     "that stays inside it",
     "扫描范围 %1-%2 %5 超出 Quellix 系数范围 %3-%4 %5；请缩小扫描范围，或选择在此范围内的通道"},
    {"channel %1 data is not updating (the same value %2 twice); show a trace for this channel or start its sweep, "
     "then recalibrate",
     "通道 %1 的数据没有更新（两次都是同一个值 %2）；请为该通道显示一条迹线或启动其扫描，然后重新校准"},
    {"P%1 %2: got %3 points instead of %4; this channel does not measure S%1%1 -- skipping port %1",
     "P%1 %2：得到 %3 点而不是 %4 点；该通道不测量 S%1%1，跳过端口 %1"},
    {"port %1: OPEN, SHORT and LOAD all read %2 -- the Quellix is not switching this port, so it is skipped. Check "
     "that the module is connected to it and that the port is enabled on the instrument.",
     "端口 %1：开路、短路和负载的读数都是 %2，Quellix 没有切换此端口，因此已跳过。请检查模块是否连接到该端口，"
     "以及仪器上该端口是否已启用。"},
    {"no port responded to the calibration standards; nothing was calibrated",
     "没有端口对校准标准件作出响应；未进行任何校准"},
    {"cannot read FACTORY coefficients for port %1", "无法读取端口 %1 的 FACTORY 系数"},
    {"cannot read THROUGH %1-%2", "无法读取直通 %1-%2 的系数"},
    {"port %1: solve failed", "端口 %1：求解失败"},
    {"THRU %1-%2: trace sizes %3/%4/%5/%6, expected %7", "直通 %1-%2：测量点数为 %3/%4/%5/%6，应为 %7"},
    {"THRU %1-%2: solve failed", "直通 %1-%2：求解失败"},
    {"port %1: the channel measures neither S%2%2 nor S%3%2, so nothing can be calibrated here",
     "端口 %1：该通道既不测量 S%2%2 也不测量 S%3%2，无法在此校准"},
    {"response calibration: measured %1 points, reference %2", "响应校准：测得 %1 点，参考数据 %2 点"},
    {"the VNA link failed while %1 ('%2': %3); the run ends here", "VNA 连接在 %1 时中断（'%2'：%3）；运行到此结束"},
    {"%1: the measurement failed (%2)", "%1：测量失败（%2）"},
    {"the VNA link failed while recording the settings ('%1': %2); nothing was changed",
     "记录仪器设置时 VNA 连接中断（'%1'：%2）；没有做任何改动"},
    {"*OPC? answered '%1' after the sweep of %2", "%2 扫描后 *OPC? 回复 '%1'"},
    {"%1 holds values that are not finite numbers", "%1 含有非有限数值"},
    {"Quellix did not take '%1' (asked twice); THRU %2-%3 was not presented",
     "Quellix 没有执行 '%1'（已发送两次）；没有切换到直通 %2-%3"},
    {"Quellix did not take '%1' (asked twice); P%2 %3 was not presented, so port %2 is skipped",
     "Quellix 没有执行 '%1'（已发送两次）；P%2 没有切换到 %3，因此跳过端口 %2"},
    {"Quellix did not take '%1' (asked twice); THRU %2-%3 was not presented, so the enhanced-response term is left out",
     "Quellix 没有执行 '%1'（已发送两次）；没有切换到直通 %2-%3，因此省略增强响应项"},
    {"Quellix did not take '%1' (asked twice); %2 was not presented for the verification, so the calibration was "
     "saved but did not verify",
     "Quellix 没有执行 '%1'（已发送两次）；校验时没有切换到 %2，因此校准已保存，但校验没有通过"},
    {"Quellix did not take back its port states %1 (asked twice); check the module",
     "Quellix 没有恢复其端口状态 %1（已发送两次）；请检查模块"},
    {"the %1 %2,%3 array is not finite", "%1 %2,%3 数组含有非有限数值"},
    {"the solved terms of %1 are not finite numbers; nothing was written", "%1 的求解误差项不是有限数值；没有写入任何数据"},
    {"the solved terms of the response %1->%2 are not finite numbers; nothing was written",
     "响应 %1→%2 的求解误差项不是有限数值；没有写入任何数据"},
    {"the instrument did not confirm the saved calibration (*OPC? answered '%1')", "仪器没有确认保存的校准（*OPC? 回复 '%1'）"},
    {"correction is not on after the calibration was saved (%1:CORR:STAT? answered '%2')",
     "保存校准后校正没有打开（%1:CORR:STAT? 回复 '%2'）"},
    {"verification of %1: measured %2 points, reference %3, sweep %4; the calibration was saved but did not verify",
     "校验 %1：测得 %2 点，参考数据 %3 点，扫描 %4 点；校准已保存，但校验没有通过"},
    {"worst verification error %1 is above the limit %2; the calibration was saved but did not verify",
     "最大校验误差 %1 超过限值 %2；校准已保存，但校验没有通过"},
    // The tail of any ERROR text of a run that had saved its calibration.
    {"%1; the calibration was saved but did not verify", "%1；校准已保存，但校验没有通过"},

    // What the run was doing, and other parts of its sentences.
    {"reading the port count", "读取端口数"},
    {"reading the active channel", "读取当前通道"},
    {"reading the sweep", "读取扫描设置"},
    {"reading the sweep of channel %1", "读取通道 %1 的扫描设置"},
    {"unknown reason", "原因不明"},
    {"preparing the instrument", "准备仪器"},
    {"reading the frequency axis", "读取频率轴"},
    {"checking that the data is updating", "检查数据是否在更新"},
    {"writing coefficients", "写入系数"},
    {"saving the calibration", "保存校准"},
    {"switching correction on", "打开校正"},
    {"verifying %1", "校验 %1"},
    {"verifying the response calibration", "校验响应校准"},
    {"probing S%1%2", "探测 S%1%2"},
    {"no reply", "没有回复"},
    {"link closed", "连接已关闭"},
    {"port %1", "端口 %1"},
    {"pair %1,%2", "端口对 %1,%2"},
    {"the enhanced-response term", "增强响应项"},
    {"the response calibration", "响应校准"},
    // Where two rows fit equally well the earlier one is taken: "P12_THROUGH: ..." is a table
    // and its problem, not a port and a standard.
    {"%1: %2", "%1：%2"},
    {"P%1 %2", "P%1 %2"},
    {"THRU %1-%2", "直通 %1-%2"},
    {"THROUGH %1-%2", "直通 %1-%2"},
    {"OPEN", "开路"},
    {"SHORT", "短路"},
    {"LOAD", "负载"},
    {"THROUGH", "直通"},
    {"NONE", "无"},
    {"cannot create %1", "无法创建 %1"},
    {"cannot create %1: %2 folders of that name already", "无法创建 %1：同名文件夹已有 %2 个"},
    {"cannot create a folder in %1: %2", "无法在 %1 中创建文件夹：%2"},
    {"cannot write in %1: %2", "无法在 %1 中写入：%2"},
    {"cannot write %1: %2", "无法写入 %1：%2"},
    {"cannot write %1", "无法写入 %1"},
    {"cannot remove %1", "无法删除 %1"},
    {"table refused: frequency of row %1 is negative", "系数表被拒绝：第 %1 行的频率为负"},
    {"table refused: frequency of row %1 is not above the one before", "系数表被拒绝：第 %1 行的频率不高于上一行"},
    {"table too large: more than %1 values", "系数表过大：超过 %1 个数值"},
    {"table refused: row %1 carries %2 of the %3 complex values a row of this table needs",
     "系数表被拒绝：第 %1 行只有 %2 个复数值，该表每行需要 %3 个"},
    {"no rows", "没有数据行"},
    {"%1 covers %2-%3 %6 only, not the sweep %4-%5 %6", "%1 只覆盖 %2-%3 %6，不覆盖扫描范围 %4-%5 %6"},
    {"cannot open %1: %2", "无法打开 %1：%2"},
    {"instrument reports '%1' sweep points, which is not a whole number", "仪器报告的扫描点数为 '%1'，不是整数"},

    // The module going away, and what it was doing then.
    {"the Quellix on %1 was disconnected; its port states were not written back: %2",
     "Quellix（%1）已断开连接；没有写回其端口状态：%2"},
    {"identifying it", "识别模块"},
    {"its port states were read", "读取其端口状态"},
    {"reading its factory tables", "读取其出厂系数表"},
    {"reading the factory tables of port %1", "读取端口 %1 的出厂系数表"},
    {"reading the THROUGH %1-%2 table", "读取直通 %1-%2 系数表"},
    {"presenting P%1 %2", "切换到 P%1 %2"},
    {"presenting THRU %1-%2", "切换到直通 %1-%2"},
    {"presenting %1 for the verification", "为校验切换到 %1"},

    // Old records removed.
    {"removed %1 calibration record(s) %2 (settings record/keepDays, record/keepRuns)",
     "已删除 %1 个校准记录：%2（设置 record/keepDays、record/keepRuns）"},
    {"older than %1 days", "超过 %1 天的"},
    {"beyond the newest %1", "最新 %1 个以外的"},
    {"%1 old calibration record(s) not removed: %2", "%1 个旧校准记录没有删除：%2"},
    {"%1 holds %2", "%1 中有 %2"},
    {"%1 could not be removed", "无法删除 %1"},

    // The connection: what is tried and what each transport met.
    {"  trying %1 at %2 ...", "  正在尝试 %1，地址 %2 …"},
    {"  %1: %2", "  %1：%2"},
    {"%1 (device %2)", "%1（设备 %2）"},
    {"socket (port %1)", "socket（端口 %1）"},
    {"no link", "没有连接"},
    {"%1 or %2", "%1 或 %2"},
    {"VNA %1 not reached by %2; check the address and the instrument's network connection",
     "无法通过 %2 连接 VNA %1；请检查地址和仪器的网络连接"},
    {"cannot connect %1 by SICL-LAN", "无法通过 SICL-LAN 连接 %1"},
    {"cannot connect %1 by VXI-11", "无法通过 VXI-11 连接 %1"},
    {"cannot connect %1 by socket:%2", "无法通过 socket:%2 连接 %1"},
    {"not a numeric address", "不是数字地址"},
    {"port %1 out of range", "端口 %1 超出范围"},
    {"connect VXI-11 core port %1: %2", "连接 VXI-11 核心端口 %1：%2"},
    {"VXI-11 core program not registered (port 0)", "VXI-11 核心程序没有注册（端口 0）"},
    {"GETPORT (UDP) timed out", "GETPORT（UDP）超时"},
    {"GETPORT (UDP) reply rejected: %1", "GETPORT（UDP）回复被拒绝：%1"},
    {"CREATE_LINK error %1", "CREATE_LINK 错误 %1"},
    {"DEVICE_WRITE error %1", "DEVICE_WRITE 错误 %1"},
    {"DEVICE_READ error %1", "DEVICE_READ 错误 %1"},
    {"DEVICE_READ reply larger than %1 bytes", "DEVICE_READ 回复超过 %1 字节"},
    {"DEVICE_READ reply not complete within %1 ms", "DEVICE_READ 回复在 %1 毫秒内没有完成"},
    {"DEVICE_READ: no END after %1 empty reads", "DEVICE_READ：%1 次空读取后仍没有 END"},
    {"%1 RPC failed", "%1 RPC 失败"},
    {"%1 reply not complete within %2 ms", "%1 回复在 %2 毫秒内没有完成"},
    {"%1 reply record larger than %2 bytes", "%1 回复记录超过 %2 字节"},
    {"reply of %1 bytes", "回复长度 %1 字节"},
    {"message type %1, not a reply", "消息类型 %1，不是回复"},
    {"reply status %1", "回复状态 %1"},
    {"verifier of %1 bytes", "验证信息长度 %1 字节"},
    {"accept status %1", "接受状态 %1"},
    {"call denied", "调用被拒绝"},
    {"reply to xid %1, not %2", "回复的 xid 为 %1，不是 %2"},
    {"query '%1' timed out", "查询 '%1' 超时"},
    {"query '%1': reply longer than %2 bytes", "查询 '%1'：回复超过 %2 字节"},
    {"query '%1': reply not complete within %2 ms", "查询 '%1'：回复在 %2 毫秒内没有完成"},
    {"write failed: %1", "写入失败：%1"},

    // The module's own messages.
    {"Quellix ERROR reading %1", "Quellix 读取 %1 时返回 ERROR"},
    {"Quellix returned ERROR for %1", "Quellix 对 %1 返回 ERROR"},
    {"Quellix sent table lines but no answer to %1", "Quellix 发送了系数表数据，但没有回答 %1"},
    {"Quellix answered '%1' to %2 and reports port %3 as '%4'", "Quellix 对 %2 回答 '%1'，并报告端口 %3 为 '%4'"},
    {"Quellix line longer than %1 bytes dropped", "Quellix 的一行超过 %1 字节，已丢弃"},
    {"Quellix on %1 disconnected", "%1 上的 Quellix 已断开连接"},
    {"Quellix on %1 disconnected (%2)", "%1 上的 Quellix 已断开连接（%2）"},
    {"Quellix serial read timeout", "Quellix 串口读取超时"},
    {"Quellix still sending an abandoned table after %1 s", "%1 秒后 Quellix 仍在发送已放弃的系数表"},
    {"add the user to the group '%1' that owns %2 (sudo usermod -aG %1 $USER), then log in again",
     "请把用户加入拥有 %2 的用户组 '%1'（sudo usermod -aG %1 $USER），然后重新登录"},
    {"no END after %1 lines", "%1 行后仍没有 END"},
    {"the Quellix disconnected after %1 rows", "Quellix 在 %1 行后断开连接"},
    {"the Quellix is disconnected", "Quellix 已断开连接"},
    {"the Quellix is still sending an earlier table", "Quellix 仍在发送之前的系数表"},
    {"the Quellix port is not open", "Quellix 串口没有打开"},
    {"the download was stopped", "下载已停止"},
    {"the module answered ERROR", "模块回答 ERROR"},
    {"the module answered ERROR after %1 rows", "模块在 %1 行后回答 ERROR"},
    {"the request could not be written", "请求无法写入"},
    {"the stream stopped after %1 rows without END (nothing for %2 s)", "数据流在 %1 行后停止，没有 END（%2 秒无数据）"},

    // The module's temperature.
    {"temperature unknown", "温度未知"},
    {"Quellix temperature not stable", "Quellix 温度不稳定"},
    {"the Quellix temperature is not stable yet (%1); the calibration may drift while it settles",
     "Quellix 温度尚未稳定（%1）；温度稳定前校准可能漂移"},
    {"waiting up to %1 s for the Quellix temperature to settle (%2)", "等待 Quellix 温度稳定，最多 %1 秒（%2）"},
    {"  Quellix temperature stable after %1 s (%2)", "  Quellix 温度在 %1 秒后稳定（%2）"},
    {"  still waiting for the Quellix temperature (%1, %2 of %3 s)", "  仍在等待 Quellix 温度稳定（%1，已等 %2 秒，最多 %3 秒）"},
    {"the Quellix temperature did not settle within %1 s; nothing was changed",
     "Quellix 温度在 %1 秒内没有稳定；没有做任何改动"},
    {"the Quellix temperature changed by %1 while the standards were measured (%2 to %3); the calibration may drift",
     "测量标准件期间 Quellix 温度变化了 %1（%2 到 %3）；校准可能漂移"},

    // Putting back what the run changed.
    {"Quellix did not take back its port states (asked twice): %1; check the module",
     "Quellix 没有恢复其端口状态（已发送两次）：%1；请检查模块"},
    {"Quellix port states not put back", "Quellix 端口状态没有恢复"},
    {"Quellix port states not put back; a new calibration is stored and verified; correction is on",
     "Quellix 端口状态没有恢复；新的校准已保存并通过校验；校正已打开"},
    {"Quellix port states not put back; a new calibration is stored and not verified (verification skipped); "
     "correction is on",
     "Quellix 端口状态没有恢复；新的校准已保存但未校验（跳过校验）；校正已打开"},
    {"settings not put back", "仪器设置没有全部恢复"},
    {"the instrument's settings could not all be put back (%1): %2", "仪器设置没有全部恢复（%1）：%2"},
    {"the VNA link did not reopen", "VNA 连接没有重新打开"},
    {"%1 not read back, found %2", "%1 没有读回，运行前为 %2"},
    {"%1 now %2, found %3", "%1 现在为 %2，运行前为 %3"},
    {"%1, to be 0: the saved calibration did not verify", "%1，应为 0：保存的校准没有通过校验"},
    {"the calibration was saved but did not verify; correction is off", "校准已保存，但校验没有通过；校正已关闭"},
    {"the calibration may have been saved and was not verified; correction is off", "校准可能已保存，但没有校验；校正已关闭"},
    {"%1 (it was on before the run; it is left off because the calibration it applied has been replaced by this one)",
     "%1（运行前校正是打开的；由于它所用的校准已被本次校准替换，校正保持关闭）"},
    {"query '%1': connection lost (%2)", "查询 '%1'：连接中断（%2）"},
    // A connect's failure in the socket library's words.
    {"Connection refused", "连接被拒绝"},
    {"Host unreachable", "主机不可达"},
    {"Network unreachable", "网络不可达"},
    {"Socket operation timed out", "套接字操作超时"},
    {"WARNING: %1", "WARNING: %1"},

    // The factory-table cache.
    {"  another run has refilled the factory table cache of this module meanwhile; this run's tables are not kept",
     "  在此期间另一次运行已重新填充该模块的系数表缓存；不保留本次运行的系数表"},
    {"%1 is held by another run", "%1 正被另一次运行占用"},
    {"cannot lock %1", "无法锁定 %1"},
    {"cannot lock %1: %2", "无法锁定 %1：%2"},
    {"unknown reason", "原因不明"},
    {"%1 is a symbolic link, not a folder of the cache", "%1 是符号链接，不是缓存的文件夹"},

    // Log lines.
    {"Starting electronic calibration ...", "开始电子校准…"},
    {"Calibration stopped by user.", "用户已停止校准。"},
    {"VNA via %1", "VNA 连接方式：%1"},
    {"VNA: %1", "VNA：%1"},
    {"instrument dialect: generic SCPI (trace 1 redefined and a single sweep triggered for each reading)",
     "仪器指令集：通用 SCPI（每次读数都重新定义迹线 1 并触发一次单次扫描）"},
    {"instrument dialect: Siglent SNA (reads address the S-parameter directly)",
     "仪器指令集：Siglent SNA（读数直接指定 S 参数）"},
    {"%1 channel %2: %3 points, %4-%5 GHz", "%1 通道 %2：%3 点，%4-%5 GHz"},
    {"Quellix: %1", "Quellix：%1"},
    {"Quellix port states: %1", "Quellix 端口状态：%1"},
    {"using instrument sweep: %1 points, %2 MHz - %3 MHz, IFBW %4 Hz, %5 s/sweep",
     "使用仪器的扫描设置：%1 点，%2 MHz - %3 MHz，IFBW %4 Hz，每次扫描 %5 秒"},
    {"sweep %1 s: reopening the VNA link with a %2 s I/O timeout", "扫描 %1 秒：以 %2 秒的 I/O 超时重新打开 VNA 连接"},
    {"single-port calibration on port %1 (no through needed)", "端口 %1 单端口校准（不需要直通）"},
    {"Quellix coefficients cover %1-%2 GHz", "Quellix 系数覆盖 %1-%2 GHz"},
    {"factory tables: %1 downloaded (table cache off)", "系数表：下载 %1 个（未使用缓存）"},
    {"factory tables: %1 downloaded, %2 from the cache", "系数表：下载 %1 个，取自缓存 %2 个"},
    {"WARNING: factory table cache not used (%1); every table is downloaded",
     "WARNING: 没有使用系数表缓存（%1）；所有系数表都将下载"},
    {"  %1 differs from its cached copy: every cached table of this module is dropped and downloaded again",
     "  %1 与缓存副本不同：该模块的所有缓存系数表都被丢弃并重新下载"},
    {"    %1: %2 rows downloaded in %3 s", "    %1：下载 %2 行，用时 %3 秒"},
    {"  P%1 %2 ...", "  P%1 %2 …"},
    {"    |S| = %1", "    |S| = %1"},
    {"    |S|=%1 is unchanged from %2, port %3 is not switching", "    |S|=%1 与 %2 相同，端口 %3 没有切换"},
    {"    |S|=%1 does not look like %2, retry %3", "    |S|=%1 不像 %2，第 %3 次重试"},
    {"  port %1 skipped", "  已跳过端口 %1"},
    {"  only port(s) %1 responded; the others are skipped", "  只有端口 %1 有响应；其余端口已跳过"},
    {"  P%1 solved: ED=%2 ES=%3 ER=%4", "  P%1 求解：ED=%2 ES=%3 ER=%4"},
    {"  P%1 magnitudes at %2 MHz: |ED|=%3 |ES|=%4 |ER|=%5", "  P%1 在 %2 MHz 处的幅度：|ED|=%3 |ES|=%4 |ER|=%5"},
    {"  THRU %1-%2 ...", "  直通 %1-%2 …"},
    {"  THRU %1-%2 (for the enhanced-response term) ...", "  直通 %1-%2（用于增强响应项）…"},
    {"    ET %1->%2 = %3", "    ET %1→%2 = %3"},
    {"  ET %1->%2 = %3", "  ET %1→%2 = %3"},
    {"  ET %1->%2 = %3 (%4 points)", "  ET %1→%2 = %3（%4 点）"},
    {"%1|ET %2->%3| = %4 at %5 MHz", "%1|ET %2→%3| = %4（%5 MHz 处）"},
    {"running a response (thru) calibration from port %1 to port %2 (this channel covers the transmission path)",
     "进行从端口 %1 到端口 %2 的响应（直通）校准（该通道覆盖传输路径）"},
    {"writing coefficients ...", "正在写入系数…"},
    {"  note: this channel also measures S%1%2, which a 1-port calibration cannot correct; give the transmission "
     "path its own channel to have it calibrated (response/thru).",
     "  注意：该通道还测量 S%1%2，单端口校准无法校正它；请为传输路径单独设一个通道，以便对其校准（响应/直通）。"},
    {"  %1 coefficient arrays written", "  已写入 %1 个系数数组"},
    {"skipping verification (disabled by operator)", "跳过校验（操作员已关闭）"},
    {"verifying ...", "正在校验…"},
    {"  P%1 %2 worst |dS11| = %3", "  P%1 %2 最大 |dS11| = %3"},
    {"  THRU %1-%2 worst |dS21| = %3", "  直通 %1-%2 最大 |dS21| = %3"},
    {"  response calibration worst |dS21| = %1", "  响应校准最大 |dS21| = %1"},
    {"WARNING: calibration record not written: %1", "WARNING: 校准记录没有写入：%1"},

    // Which module port each instrument port is on.
    {"  finding which module port each instrument port is on ...", "  正在查找每个仪器端口连接的模块端口…"},
    {"finding which module port each instrument port is on", "查找每个仪器端口连接的模块端口"},
    {"  instrument port %1 \u2194 module port %2", "  仪器端口 %1 \u2194 模块端口 %2"},
    {"  module port(s) %1 change no instrument port", "  模块端口 %1 没有改变任何仪器端口"},
    {"instrument port %1 is on no module port: check the cable", "仪器端口 %1 没有连接到任何模块端口：请检查电缆"},
    {"instrument port %1 follows module ports %2 at once: check the cables",
     "仪器端口 %1 同时随模块端口 %2 变化：请检查电缆"},
    {"instrument ports %1 are all on module port %2: check the cables", "仪器端口 %1 都连接在模块端口 %2 上：请检查电缆"},
    {"Quellix did not take '%1' (asked twice) while the run looked for which module port each instrument port is on",
     "查找模块端口时 Quellix 没有接受 '%1'（已发送两次）"},
    {"THRU %1-%2: no transmission between instrument ports %1 and %2 (|S%2%1| = %3): the module's through is not "
     "between them; check the cables",
     "直通 %1-%2：仪器端口 %1 和 %2 之间没有传输（|S%2%1| = %3）：模块的直通不在它们之间；请检查电缆"},
    {"module ports '%1' do not name one module port (1-%2) for each of the ports %3; nothing was changed",
     "模块端口 '%1' 没有为端口 %3 各指定一个模块端口（1-%2）；没有做任何改动"},
    {"bad module ports", "模块端口无效"},
    {"module ports not found", "没有找到模块端口"},
    {"through not seen", "没有测到直通"},
};

// A placeholder is a single digit, so 9 is the highest number and the arrays below need 10
// entries, index 0 staying unused. "%10" would be read as %1 followed by a literal 0.
constexpr int kMaxPlaceholder = 9;
// Counted from the whole text at depth 0. In "cannot read THROUGH 1-2: P12_THROUGH: the stream
// stopped after 600 rows ..." the sentence is depth 0, "P12_THROUGH: the stream ..." depth 1, "the
// stream stopped ..." depth 2 and "600" depth 3. Arguments of a text at depth 3 are no longer
// looked up, which bounds the recursion.
constexpr int kMaxArgumentDepth = 3; // an argument's argument's argument: deeper never occurs

// One table row made ready for matching, so that a lookup neither decodes UTF-8 nor builds
// patterns again. The two arrays are indexed by placeholder number, not by position in the
// sentence, because the Chinese form asks for its arguments by number.
struct CompiledText
{
    // Anchored at both ends and with one capture group for each distinct placeholder; a repeated
    // placeholder refers back to its group and adds none.
    QRegularExpression pattern;
    QString chinese;
    int literalLength = 0;                            // the longer, the more specific
    std::array<int, kMaxPlaceholder + 1> group{};      // capture group of %n, 0 when absent
    std::array<bool, kMaxPlaceholder + 1> quoted{};    // %n stands between quotes: a reply
};

// Builds the pattern in one walk over the English template: fixed characters are escaped and
// counted, the first use of a placeholder opens a capture group, and a later use refers back to
// that group. "P%1 %2" becomes P, group 1, a blank, group 2, with a literal length of 2.
CompiledText compiled(const EngineText &text)
{
    CompiledText out;
    out.chinese = QString::fromUtf8(text.chinese);
    const QString english = QString::fromUtf8(text.english);
    // The anchors make a row fit whole texts only. Without them "solve failed" would also be found
    // inside "solve failed twice", and the word "twice" would be lost from the result.
    QString pattern = QStringLiteral("^");
    int groups = 0;
    for (int i = 0; i < english.size(); ++i) {
        const QChar c = english.at(i);
        // digitValue() gives -1 for anything but a digit, so a percent sign before a letter,
        // before a 0 or at the very end counts as a fixed character. The length check comes first
        // because at(i + 1) must not read past the end.
        const int n = c == QLatin1Char('%') && i + 1 < english.size() ? english.at(i + 1).digitValue() : -1;
        if (n < 1) {
            // The templates are full of characters with a meaning in a pattern, such as the star
            // and question mark of "*OPC?", the brackets and the bars of "|S|". Unescaped, they
            // would change what the row matches or make the pattern invalid.
            pattern += QRegularExpression::escape(QString(c));
            // Placeholders do not count, so "port %1: solve failed" has 19 and "%1: %2" has 2. The
            // lookup ranks rows by this number.
            ++out.literalLength;
            continue;
        }
        // Steps onto the digit, so the loop continues behind the placeholder and the digit is not
        // taken for a fixed character as well. The quote test below relies on this position.
        ++i;
        if (out.group[n] == 0) {
            // Groups are numbered by first appearance, which can differ from the placeholder's
            // number. In "the sweep %1-%2 %5 is outside the Quellix coefficient range %3-%4 %5"
            // the groups 1 to 5 hold %1, %2, %5, %3 and %4. Numbering starts at 1, which leaves 0
            // free to mean that the template lacks this placeholder.
            out.group[n] = ++groups;
            // With i on the digit, i - 1 is the percent sign and i - 2 the character before it.
            // Only the opening quote at the first use is looked at; a later use of the same number
            // does not change the flag.
            out.quoted[n] = i >= 2 && english.at(i - 2) == QLatin1Char('\'');
            // The shortest match ends an argument at the first place where the rest of the
            // template still fits: for "cannot open %1: %2" the first ": " divides the two, and
            // later colons stay in %2. An argument may also be empty.
            pattern += QStringLiteral("(.*?)");
        } else {
            // The reference makes "S%1%1" in the row "P%1 %2: got %3 points ..." fit S22 for port
            // 2 but not S12. The braces keep the group number apart from a digit that may follow
            // it in the template.
            pattern += QStringLiteral("\\g{%1}").arg(out.group[n]); // the same text again
        }
    }
    // The end anchor also stretches a placeholder that closes the template: without it the
    // shortest match for %2 in "P%1 %2" would be empty and "OPEN" would be cut off.
    out.pattern = QRegularExpression(pattern + QStringLiteral("$"));
    return out;
}

// The compiled rows, built by the first call and shared by later ones; C++ initialises such a
// local static only once, even when threads arrive together. The vector is const, so a lookup may
// hold a pointer to a row while nested lookups walk the same table.
const QVector<CompiledText> &table()
{
    static const QVector<CompiledText> rows = [] {
        QVector<CompiledText> out;
        // Keeps the order of kEngineTexts, on which the choice between equally long rows depends.
        // Sorting the rows here would change which of them wins.
        for (const EngineText &text : kEngineTexts)
            out.append(compiled(text));
        return out;
    }();
    return rows;
}

// An argument that reads as English words, left as it came, leaves the text part English.
bool readsAsEnglish(const QString &argument)
{
    // Two neighbouring lower-case runs of at least two letters, found anywhere in the argument.
    // "some new text" counts as English; "closed", "Siglent SNA", "P2 OPEN" and "12.000 GHz" do
    // not, so single words, names and values do not mark a translation as incomplete.
    static const QRegularExpression words(QStringLiteral("[a-z]{2,} [a-z]{2,}"));
    return argument.contains(words);
}

// Finds the best row for the text and fills in its Chinese form, or returns nullopt when no row
// fits. For "the VNA link failed while P2 OPEN (':CALC1:DATA:CORR? S22': no reply); the run ends
// here", the nested lookups turn "P2 OPEN" into "P2 开路" and "no reply" into "没有回复", while the
// quoted command stays. The flag must not be null and must start as true: it is only ever cleared
// here, so one English remnant at any depth is remembered.
std::optional<QString> inChinese(const QString &text, int depth, bool *whole)
{
    const CompiledText *best = nullptr;
    QRegularExpressionMatch bestMatch;
    // Several rows can fit one text, so the search goes on after a hit. "port 1: solve failed"
    // fits "port %1: solve failed" with 19 fixed characters, but also "port %1" with 5 and "%1:
    // %2" with 2; the longest leaves the least to the arguments and wins.
    for (const CompiledText &row : table()) {
        // Skips the costly match for a row that could not win anyway. The comparison must include
        // equality: that is what lets the earlier of two equally long rows stand.
        if (best && row.literalLength <= best->literalLength)
            continue;
        QRegularExpressionMatch match = row.pattern.match(text);
        if (match.hasMatch()) {
            best = &row;
            bestMatch = match;
        }
    }
    // Returns before the flag is touched. For an argument this is no failure: the caller puts it
    // in as it came and decides itself whether it counts as English.
    if (!best)
        return std::nullopt;
    // %n of the Chinese form filled in one pass, so an argument holding "%2" stays as it came.
    QString out;
    const QString &templ = best->chinese;
    for (int i = 0; i < templ.size(); ++i) {
        const int n = templ.at(i) == QLatin1Char('%') && i + 1 < templ.size() ? templ.at(i + 1).digitValue() : -1;
        // A percent sign that begins no placeholder is copied, and so is a %n that the English
        // template does not have. Without the second test group 0 would be asked for, which is the
        // entire matched text.
        if (n < 1 || best->group[n] == 0) {
            out += templ.at(i);
            continue;
        }
        ++i;
        // The group belongs to the match of the chosen row, so the number must go through that
        // row's own mapping. A placeholder that stands twice in the Chinese form comes through
        // here twice and gives the same text both times.
        const QString argument = bestMatch.captured(best->group[n]);
        // Quoted arguments are never looked up, because they are what a device sent or was sent:
        // in "(reply 'OPEN')" the word must stay OPEN, though the same word in "P2 OPEN" becomes
        // "开路". At the depth limit the argument is likewise kept as it came.
        const std::optional<QString> own =
            best->quoted[n] || depth >= kMaxArgumentDepth ? std::nullopt : inChinese(argument, depth + 1, whole);
        // This check keeps the very general rows from hiding a gap in the table. "some new text:
        // 7" fits "%1: %2" and so yields a result, but "some new text" has no row of its own and
        // reads as English, so the flag is cleared. Quoted arguments are exempt, since they are
        // meant to stay.
        if (!own && !best->quoted[n] && readsAsEnglish(argument))
            *whole = false;
        out += own.value_or(argument);
    }
    return out;
}

} // namespace

// The result is nullopt when no row fits the text as a whole. A result alone does not mean that
// everything is Chinese; for that the flag must be true as well, which is why the test over the
// engine's templates asks for both. Callers that don't need the distinction may pass null.
std::optional<QString> engineTextInChinese(const QString &engineText, bool *whole)
{
    // A local flag, because the recursion writes through its pointer without a check, while the
    // caller's may be null. It also gives the recursion the true it has to start from, whatever
    // the caller's variable held.
    bool all = true;
    std::optional<QString> out = inChinese(engineText, 0, &all);
    // Written on every call, also when nothing was found: the flag is still true then, as no
    // argument was looked at, so the result has to be part of the condition to report false.
    if (whole)
        *whole = out && all;
    return out;
}
