#include "sorvane/view_texts.h"

namespace sorvane::viewText {

namespace {

QString pick(int language, const char* english, const char* chinese) {
    return QString::fromUtf8(language == 1 ? chinese : english);
}

}  // namespace

QString fileListTab(int language) {
    return pick(language, "      File List", "      文件列表");
}

QString dataListTab(int language) {
    return pick(language, "      Data List", "      数据列表");
}

std::array<QString, 10> toolbarCaptions(int language) {
    static constexpr const char* kEnglish[10] = {"Upload", "Start",   "Delete", "Real-time", "Stop",
                                                 "Print",  "Preview", "TXT",    "PDF",       "BMP"};
    static constexpr const char* kChinese[10] = {
        "上传", "开始", "删除", "实时温度", "停止", "打印", "打印预览", "保存文本", "PDF", "位图"};
    std::array<QString, 10> out;
    for (int i = 0; i < 10; ++i)
        out[i] = pick(language, kEnglish[i], kChinese[i]);
    return out;
}

QString pleaseOpenPort(int language) {
    return pick(language, "Please open the serial port!", "请打开串口!");
}

QString deleteQuestion(int language) {
    return pick(language, "Whether or not to delete?", "真的要删吗?");
}

QString machineStarts(int language) {
    return pick(language, "The machine starts recording!", "设备开始记录!");
}

QString standby(int language) {
    return pick(language, "Standby equipment!", "设备待机!");
}

QString setIntervalFirst(int language) {
    return pick(language, "Please set the real-time acquisition interval time!", "请设置采样间隔!");
}

QString realTimeFileError(int language, const QString& path, const QString& reason) {
    return pick(language, "The real-time file could not be written:\n%1\n%2",
                "无法写入实时数据文件:\n%1\n%2")
        .arg(path, reason);
}

QString journalUnavailable(int language, const QString& path, const QString& reason) {
    return pick(language,
                "The real-time journal could not be created, so a crash would lose this run:"
                "\n%1\n%2",
                "无法创建实时数据日志, 程序异常退出时本次数据将丢失:\n%1\n%2")
        .arg(path, reason);
}

QString journalHeldElsewhere(int language) {
    return pick(language, "Another Sorvane records in real time in this folder.",
                "另一个 Sorvane 正在此目录中实时记录。");
}

QString cannotOpenFile(int language, const QString& path, const QString& reason) {
    return pick(language, "%1 cannot be opened.\n%2", "无法打开 %1。\n%2").arg(path, reason);
}

QString fileTooLarge(int language, const QString& path) {
    return pick(language, "%1 is larger than 256 MB and is not a log file.",
                "%1 大于 256 MB, 不是记录文件。")
        .arg(path);
}

}  // namespace sorvane::viewText
