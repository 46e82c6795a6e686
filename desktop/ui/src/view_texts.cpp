/*
 * Supplies the interface's texts in either of two languages. Each function passes a fixed
 * English/Chinese pair to pick, which takes the variant Bilingual::in returns for the language
 * number and turns those UTF-8 bytes into a QString. Functions that take a path and a reason fill
 * the %1 and %2 placeholders with QString::arg after the choice, so both variants of such a pair
 * must carry the same placeholders.
 */
#include "sorvane/view_texts.h"

#include "sorvane/bilingual.h"

namespace sorvane::viewText {

namespace {

QString pick(int language, Bilingual text) {
    const std::string_view chosen = text.in(language);
    // The explicit size lets the chosen view convert without needing a terminating null, and the
    // cast matches the length type fromUtf8 takes.
    return QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size()));
}

}  // namespace

QString fileListTab(int language) {
    return pick(language, {"      File List", "      文件列表"});
}

QString dataListTab(int language) {
    return pick(language, {"      Data List", "      数据列表"});
}

std::array<QString, 10> toolbarCaptions(int language) {
    // Built once as a constant table; out[i] is always kCaptions[i] in the chosen language, so
    // reordering this table reorders the captions a caller reads by index.
    static constexpr Bilingual kCaptions[10] = {
        {"Upload", "上传"}, {"Start", "开始"}, {"Delete", "删除"},      {"Real-time", "实时温度"},
        {"Stop", "停止"},   {"Print", "打印"}, {"Preview", "打印预览"}, {"TXT", "保存文本"},
        {"PDF", "PDF"},     {"BMP", "位图"}};
    std::array<QString, 10> out;
    for (int i = 0; i < 10; ++i)
        out[i] = pick(language, kCaptions[i]);
    return out;
}

QString pleaseOpenPort(int language) {
    return pick(language, {"Please open the serial port!", "请打开串口!"});
}

QString deleteQuestion(int language) {
    return pick(language, {"Whether or not to delete?", "真的要删吗?"});
}

QString machineStarts(int language) {
    return pick(language, {"The machine starts recording!", "设备开始记录!"});
}

QString standby(int language) {
    return pick(language, {"Standby equipment!", "设备待机!"});
}

QString setIntervalFirst(int language) {
    return pick(language,
                {"Please set the real-time acquisition interval time!", "请设置采样间隔!"});
}

QString realTimeFileError(int language, const QString& path, const QString& reason) {
    // The two-argument arg replaces %1 with path and %2 with reason in a single pass, so a path
    // that itself contains "%2" is not filled a second time.
    return pick(language, {"The real-time file could not be written:\n%1\n%2",
                           "无法写入实时数据文件:\n%1\n%2"})
        .arg(path, reason);
}

QString journalUnavailable(int language, const QString& path, const QString& reason) {
    return pick(language,
                {"The real-time journal could not be created, so a crash would lose this run:"
                 "\n%1\n%2",
                 "无法创建实时数据日志, 程序异常退出时本次数据将丢失:\n%1\n%2"})
        .arg(path, reason);
}

QString realTimeFileKept(int language) {
    return pick(language, {"The samples are kept: press Stop again to save them.",
                           "数据已保留:再次按停止可重新保存。"});
}

QString journalWriteFailed(int language, const QString& path, const QString& reason) {
    return pick(language,
                {"The real-time journal cannot be written, so a crash would lose the samples "
                 "from now on; the run goes on and Stop saves every sample shown:\n%1\n%2",
                 "无法写入实时数据日志, 程序异常退出时此后的数据将丢失; 记录继续, "
                 "停止时保存所有显示的数据:\n%1\n%2"})
        .arg(path, reason);
}

QString journalHoldsUnsaved(int language) {
    return pick(language, {"It holds a run that is not saved yet; it is kept for the next start.",
                           "其中有尚未保存的记录, 将在下次启动时恢复。"});
}

QString recordFormatChanged(int language) {
    return pick(language,
                {"The logger changed its record format: the real-time run ends here and its "
                 "samples are saved.",
                 "设备的记录格式发生改变:实时记录到此结束, 已有数据将被保存。"});
}

QString recordFormatUnsized(int language) {
    return pick(language,
                {"The logger sends a record format this program cannot store: the real-time run "
                 "ends here.",
                 "设备发送的记录格式无法保存:实时记录到此结束。"});
}

QString journalHeldElsewhere(int language) {
    return pick(language, {"Another Sorvane records in real time in this folder.",
                           "另一个 Sorvane 正在此目录中实时记录。"});
}

QString cannotOpenFile(int language, const QString& path, const QString& reason) {
    // The same single pass as above fills the file name and the system's reason.
    return pick(language, {"%1 cannot be opened.\n%2", "无法打开 %1。\n%2"}).arg(path, reason);
}

QString fileTooLarge(int language, const QString& path) {
    // The 256 MB figure is only text here; this function sets no limit, and arg fills the one %1
    // with the path.
    return pick(language, {"%1 is larger than 256 MB and is not a log file.",
                           "%1 大于 256 MB, 不是记录文件。"})
        .arg(path);
}

}  // namespace sorvane::viewText
